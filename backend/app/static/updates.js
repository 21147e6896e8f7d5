"use strict";

// "Über Brimvale / Updates": the running build, and the desktop shell's
// three update steps (check, download, install), one button each.
(() => {
  const $ = (id) => document.getElementById(id);
  const view = {
    section: $("updates"),
    current: $("build-aktuell"),
    latest: $("build-neu"),
    status: $("update-status"),
    message: $("update-meldung"),
    notes: $("update-notizen"),
    notesText: $("update-notizen-text"),
    error: $("update-fehler"),
    check: $("update-suchen"),
    download: $("update-laden"),
    apply: $("update-installieren"),
    hint: $("update-hinweis"),
  };

  // The desktop shell injects window.brimvale; in a plain browser it is missing.
  const shell = window.brimvale;
  const inShell = typeof shell === "object" && shell !== null && typeof shell.invoke === "function";

  const DOWNLOAD_HINT = "Das Fenster reagiert während des Downloads nicht. Bitte warten, bis der Download abgeschlossen ist.";

  // What the page knows so far; which buttons show follows from it.
  let offer = null; // a newer build that can be fetched: { latest, downloadUrl, sha256 }
  let updatePath = null; // the verified file that download_update answered with
  let busy = false;

  // Every field of the shell's answers may be null; an empty text says no more.
  const text = (value) => (typeof value === "string" && value !== "" ? value : null);

  // The shell rejects with the message text. Anything else is turned into
  // text too: it is only ever shown through textContent.
  function messageOf(reason) {
    if (typeof reason === "string") return reason;
    if (reason instanceof Error) return reason.message;
    try {
      const json = JSON.stringify(reason);
      if (json !== undefined) return json;
    } catch {
      // a cyclic value: fall through
    }
    return String(reason);
  }

  function setText(element, value) {
    element.textContent = value ?? "";
    element.hidden = value === null;
  }

  function setStatus(value, tone) {
    view.status.textContent = value;
    view.status.className = tone ? `status ${tone}` : "status";
  }

  function render() {
    view.section.setAttribute("aria-busy", String(busy));
    view.check.hidden = false;
    // One next step at a time: once the file is verified, installing it is.
    view.download.hidden = offer === null || updatePath !== null;
    view.apply.hidden = updatePath === null;
    for (const button of [view.check, view.download, view.apply]) button.disabled = busy;
    if (!busy) setText(view.hint, offer !== null && updatePath === null ? DOWNLOAD_HINT : null);
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // The shell runs every command on its UI thread: until the answer comes,
  // the window paints nothing. So the busy state has to be on screen before
  // the call goes out: wait for two page frames (or a moment, as frames
  // pause while the window is hidden), then a little for the window to show
  // them.
  async function painted() {
    const frames = new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await Promise.race([frames, sleep(500)]);
    await sleep(100);
  }

  function begin(status, hint) {
    busy = true;
    setText(view.error, null);
    setStatus(status, "busy");
    setText(view.hint, hint);
    render();
  }

  function fail(status, reason) {
    setStatus(status, "problem");
    setText(view.error, messageOf(reason));
  }

  function end() {
    busy = false;
    render();
  }

  async function call(command, args) {
    await painted();
    return shell.invoke(command, args);
  }

  function showCheckResult(result) {
    if (typeof result !== "object" || result === null) {
      throw `Unerwartete Antwort der Desktop-App: ${messageOf(result)}`;
    }
    const current = text(result.current);
    if (current !== null) view.current.textContent = current;
    const latest = text(result.latest);
    view.latest.textContent = latest ?? "unbekannt";
    setText(view.message, text(result.message));

    if (result.available !== true) {
      view.notes.hidden = true;
      setStatus("Brimvale ist auf dem neuesten Stand.", "ok");
      return;
    }
    view.notesText.textContent = text(result.notes) ?? "Zu diesem Build gibt es keine Versionshinweise.";
    view.notes.hidden = false;
    const downloadUrl = text(result.download_url);
    const sha256 = text(result.sha256);
    if (downloadUrl === null || sha256 === null) {
      // Without the address or the checksum the shell could neither fetch
      // nor verify the file, so no download is offered.
      setStatus("Ein neuerer Build ist verfügbar, aber der Update-Server nennt keine Download-Adresse oder " +
        "Prüfsumme. Bitte später noch einmal suchen.", "warning");
      return;
    }
    offer = { latest, downloadUrl, sha256 };
    setStatus(latest !== null ? `Build ${latest} ist verfügbar.` : "Ein neuerer Build ist verfügbar.", "ok");
  }

  async function checkForUpdate() {
    offer = null;
    updatePath = null;
    setText(view.message, null);
    view.notes.hidden = true;
    begin("Suche nach Updates …", "Das Fenster reagiert während der Suche nicht.");
    try {
      showCheckResult(await call("check_for_update"));
    } catch (reason) {
      view.latest.textContent = "unbekannt";
      fail("Die Suche nach Updates ist fehlgeschlagen.", reason);
    } finally {
      end();
    }
  }

  async function downloadUpdate() {
    if (offer === null) return;
    updatePath = null;
    const what = offer.latest !== null ? `Build ${offer.latest}` : "das Update";
    begin(`Lade ${what} herunter und prüfe die Datei …`, DOWNLOAD_HINT);
    try {
      const path = await call("download_update", { downloadUrl: offer.downloadUrl, expectedSha256: offer.sha256 });
      if (text(path) === null) throw `Unerwartete Antwort der Desktop-App: ${messageOf(path)}`;
      updatePath = path;
      setStatus("Das Update ist heruntergeladen und geprüft. Beim Installieren startet Brimvale neu.", "ok");
    } catch (reason) {
      fail("Der Download ist fehlgeschlagen.", reason);
    } finally {
      end();
    }
  }

  async function applyUpdate() {
    if (updatePath === null) return;
    begin("Installiere das Update … Brimvale startet gleich neu.", null);
    try {
      // On success the shell restarts into the new build and this call never
      // settles: the page stays busy until the window goes away.
      await call("apply_update", { updatePath });
      setStatus("Das Update wurde angenommen, Brimvale hat aber nicht neu gestartet. Bitte Brimvale neu starten.",
        "warning");
    } catch (reason) {
      // Offer the download again: it rewrites the staging file, whatever
      // became of it.
      updatePath = null;
      fail("Das Update konnte nicht installiert werden.", reason);
    } finally {
      end();
    }
  }

  async function showCurrentVersion() {
    try {
      view.current.textContent = text(await shell.invoke("get_current_version")) ?? "unbekannt";
    } catch (reason) {
      view.current.textContent = "unbekannt";
      console.error("get_current_version:", messageOf(reason));
    }
  }

  if (!inShell) {
    view.current.textContent = "–";
    view.latest.textContent = "–";
    setStatus("Updates gibt es nur in der Brimvale-Desktop-App. Im Browser lässt sich Brimvale nicht aktualisieren.",
      "warning");
    return;
  }

  view.check.addEventListener("click", checkForUpdate);
  view.download.addEventListener("click", downloadUpdate);
  view.apply.addEventListener("click", applyUpdate);
  render();
  showCurrentVersion();
})();
