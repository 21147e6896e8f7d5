"use strict";

// The desktop shell injects window.brimvale into this page; in a plain
// browser it is missing.
async function shellVersion() {
  const shell = window.brimvale;
  if (typeof shell !== "object" || shell === null || typeof shell.invoke !== "function") return undefined;
  try {
    return await shell.invoke("get_current_version");
  } catch (error) {
    console.error("get_current_version:", error);
    return null;
  }
}

function showEnvironment(version) {
  const line = document.getElementById("umgebung");
  if (version === undefined) {
    line.textContent = "Im Browser geöffnet — die Funktionen der Desktop-App fehlen hier.";
    line.classList.add("im-browser");
    return;
  }
  line.textContent = version
    ? `Läuft in der Brimvale-Desktop-App (Build ${version}).`
    : "Läuft in der Brimvale-Desktop-App.";
  line.classList.add("in-shell");
}

async function recordVisit(version) {
  const line = document.getElementById("besuche");
  try {
    const response = await fetch("/api/visits", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ shell_version: version ?? null }),
    });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const summary = await response.json();
    line.textContent = summary.count === 1
      ? "Dies ist dein erster Besuch."
      : `Diese Seite wurde ${summary.count}-mal geöffnet.`;
  } catch (error) {
    line.textContent = `Besuch konnte nicht gespeichert werden: ${error.message}`;
  }
}

(async () => {
  const version = await shellVersion();
  showEnvironment(version);
  await recordVisit(version);
})();
