"""The web application object that the shell starts: uvicorn app.main:app."""

from pathlib import Path

from fastapi import FastAPI
from fastapi.responses import FileResponse
from fastapi.staticfiles import StaticFiles
from pydantic import BaseModel

from app.storage import DATABASE_NAME, Storage, data_dir

STATIC_DIR = Path(__file__).parent / "static"

storage = Storage(data_dir() / DATABASE_NAME)

app = FastAPI(title="Brimvale", docs_url=None, redoc_url=None, openapi_url=None)
app.mount("/static", StaticFiles(directory=STATIC_DIR), name="static")


class Visit(BaseModel):
    # The build the desktop shell reports; None in a plain browser.
    shell_version: str | None = None


@app.get("/api/health")
def health() -> dict:
    # The shell waits for a 200 here before it shows the backend.
    return {"status": "ok"}


@app.get("/", include_in_schema=False)
def start_page() -> FileResponse:
    return FileResponse(STATIC_DIR / "index.html", headers={"Cache-Control": "no-store"})


@app.post("/api/visits")
def record_visit(visit: Visit) -> dict:
    return storage.record_visit(visit.shell_version)


@app.get("/api/visits")
def visits() -> dict:
    return storage.visit_summary()
