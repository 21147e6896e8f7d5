#pragma once

// Where the backend's interpreter, source directory and data directory are.
// Every call reads the environment afresh; nothing is kept.

#include <optional>
#include <string>
#include <string_view>

namespace bv::app {

inline constexpr std::string_view kNoPythonMessage =
    "Kein Python-Venv gefunden. Erstelle: python3 -m venv ~/.venvs/brimvale && source "
    "~/.venvs/brimvale/bin/activate && pip install -e <repo>/backend";

// BV_PYTHON as is, else the first existing of $XDG_DATA_HOME/brimvale-venv,
// $HOME/.venvs/brimvale and the built-in path (each ".../bin/python").
std::optional<std::string> find_python();

// BV_BACKEND_DIR, else the built-in source directory. Nothing is checked.
std::string resolve_backend_dir();

// BV_DATA_DIR, else $HOME (or ".") joined with ".local/share/brimvale". Tries
// to create the directory with its parents and ignores the outcome.
std::string resolve_data_dir();

}  // namespace bv::app
