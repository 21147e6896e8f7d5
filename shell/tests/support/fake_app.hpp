/*
 * FakeApp keeps its FakeWindows in a vector that starts with one window labelled "main". window()
 * returns a pointer into that vector, so adding windows later can invalidate pointers handed out
 * before. The eval, set_title, emit and restart overrides only record: scripts and titles pile up
 * per window in call order, and events and restarts pile up on the app.
 */
#pragma once

// A window shell double for unit tests: records what the program asked of
// it (scripts, titles, events, restarts).

#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "webshell/app_handle.hpp"

namespace bvtest {

class FakeWindow : public webshell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void eval(std::string_view script) override { scripts.emplace_back(script); }
  void set_title(std::string_view title) override { titles.emplace_back(title); }

  std::vector<std::string> scripts;
  std::vector<std::string> titles;

 private:
  std::string label_;
};

class FakeApp : public webshell::AppHandle {
 public:
  // Linear search in which the first window with an equal label wins, so a duplicate label hides
  // any later window; no match gives nullptr.
  webshell::Window* window(std::string_view label) override {
    for (auto& window : windows) {
      if (window.label() == label) return &window;
    }
    return nullptr;
  }
  void emit(std::string_view event, const bv::Json& payload) override { events.emplace_back(event, payload); }
  void restart() override { ++restarts; }

  std::vector<FakeWindow> windows{FakeWindow("main")};
  std::vector<std::pair<std::string, bv::Json>> events;
  int restarts = 0;
};

}  // namespace bvtest
