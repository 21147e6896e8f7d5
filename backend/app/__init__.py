"""Brimvale's local banking backend: the pages the desktop shell shows."""
