"""What the backend keeps, in SQLite under the data directory.

The desktop shell ends the backend with SIGKILL, without warning. So every
write is its own transaction, committed before the request is answered, and
synchronous=FULL makes each commit reach the disk.
"""

import os
import sqlite3
from contextlib import contextmanager
from datetime import datetime, timezone
from pathlib import Path

DATABASE_NAME = "brimvale.sqlite3"


def data_dir() -> Path:
    """BV_DATA_DIR as the shell passes it; the shell's default when run alone."""
    configured = os.environ.get("BV_DATA_DIR")
    path = Path(configured) if configured is not None else Path.home() / ".local/share/brimvale"
    path.mkdir(parents=True, exist_ok=True)
    return path


class Storage:
    def __init__(self, path: Path):
        self.path = path
        db = sqlite3.connect(self.path, timeout=5, isolation_level=None)
        try:
            # Stored in the database file, so every later connection uses the
            # WAL. It cannot be switched inside a transaction.
            db.execute("PRAGMA journal_mode=WAL")
        finally:
            db.close()
        with self._transaction() as db:
            db.execute(
                "CREATE TABLE IF NOT EXISTS visits ("
                " id INTEGER PRIMARY KEY,"
                " visited_at TEXT NOT NULL,"
                " shell_version TEXT)"
            )

    @contextmanager
    def _transaction(self):
        # One connection per use: requests run on worker threads.
        db = sqlite3.connect(self.path, timeout=5, isolation_level=None)
        try:
            db.execute("PRAGMA synchronous=FULL")
            db.execute("BEGIN IMMEDIATE")
            try:
                yield db
            except BaseException:
                db.execute("ROLLBACK")
                raise
            db.execute("COMMIT")
        finally:
            db.close()

    def record_visit(self, shell_version: str | None) -> dict:
        now = datetime.now(timezone.utc).isoformat(timespec="seconds")
        with self._transaction() as db:
            db.execute("INSERT INTO visits (visited_at, shell_version) VALUES (?, ?)", (now, shell_version))
            return self._summary(db)

    def visit_summary(self) -> dict:
        with self._transaction() as db:
            return self._summary(db)

    @staticmethod
    def _summary(db: sqlite3.Connection) -> dict:
        (count,) = db.execute("SELECT COUNT(*) FROM visits").fetchone()
        first = db.execute("SELECT visited_at FROM visits ORDER BY id LIMIT 1").fetchone()
        return {"count": count, "first_visit": first[0] if first else None}
