// Browser tests of the main window's pages: Debian's Chromium, headless, driven through
// playwright-core over the loopback page bridge (tools/page_bridge) to a core on the virtual
// desktop. Started by tests/pages (which sets up the data folder, the model hub and the
// bridge); every wait is for a condition, never for a fixed time.
//
// Environment: BF_URL, BF_TOKEN (the bridge), BF_DATA_DIR (the core's data folder), BF_WAV
// (speech to dictate), BF_SHOTS (where the screenshots go), BF_ONLY (optional: one test).
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";
import { holdFirstAnswer } from "./held_answer.mjs";

const env = process.env;
const URL_ = env.BF_URL;
const TOKEN = env.BF_TOKEN;
const DATA = env.BF_DATA_DIR;
const SHOTS = env.BF_SHOTS;
const WAIT = 30000;
const PAGES = ["home", "models", "shortcuts", "settings", "history", "stats", "meetings", "read", "about"];
const EVIL = "<img src=x onerror=alert(1)>";

const chromiumPath = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find((p) => fs.existsSync(p));
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
});

// One page per test, failing on any console error, page error or dialog.
async function open(t, { theme = "light", hash = "home" } = {}) {
  const context = await browser.newContext({ colorScheme: theme, viewport: { width: 980, height: 680 } });
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") t.problems.push(`console error: ${m.text()}`);
  });
  page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
  page.on("dialog", async (d) => {
    t.problems.push(`unexpected dialog: ${d.type()} ${d.message()}`);
    await d.dismiss();
  });
  t.contexts.push(context);
  await page.goto(`${URL_}?token=${TOKEN}#/${hash}`);
  await ready(page, hash);
  return page;
}

async function go(page, id) {
  await page.evaluate((h) => (location.hash = h), `#/${id}`);
  await ready(page, id);
}

async function ready(page, id) {
  await page.waitForSelector(`body[data-ready="${id}"]`, { timeout: WAIT });
}

// Every slot's read has answered: the page as a person sees it a moment after it opens.
async function settled(page) {
  await page.waitForFunction(() => !document.querySelector('#content [aria-busy="true"]'), null, { timeout: WAIT });
}

async function post(route, body) {
  const r = await fetch(`${URL_}__bf__/${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-BF-Token": TOKEN },
    body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`${route}: HTTP ${r.status}`);
  return r.json();
}

async function invoke(name, args = {}) {
  const j = await post("invoke", { name, args });
  if (!j.ok) throw new Error(`${name}: ${j.error}`);
  return j.value;
}

function settingsFile() {
  const p = path.join(DATA, "settings_store.json");
  return fs.existsSync(p) ? JSON.parse(fs.readFileSync(p, "utf8")) : {};
}

async function until(what, check, timeout = WAIT) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function assert(cond, msg) {
  if (!cond) throw new Error(msg);
}

// The main window's smallest size and a large one.
const WINDOW_SIZES = { min: { width: 760, height: 540 }, large: { width: 1600, height: 1000 } };

// What sticks out on the page as drawn: the page wider than the window, a box whose content
// is cut off sideways, or a visible element reaching past the window's right edge.
function overflowing() {
  const out = [];
  const what = (e) => `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ""}${e.className && typeof e.className === "string" ? `.${e.className.split(" ")[0]}` : ""} "${(e.textContent ?? "").trim().slice(0, 40)}"`;
  if (document.documentElement.scrollWidth > innerWidth + 1) out.push(`the page is ${document.documentElement.scrollWidth} px wide in a ${innerWidth} px window`);
  for (const e of document.querySelectorAll("body *")) {
    const r = e.getBoundingClientRect();
    if (!r.width || !r.height || getComputedStyle(e).visibility === "hidden") continue;
    if (e.closest(".sr-only, [hidden]")) continue;
    if (r.right > innerWidth + 1) out.push(`${what(e)} ends at ${Math.round(r.right)} px`);
    const st = getComputedStyle(e);
    if (st.overflowX !== "visible" && e.scrollWidth > e.clientWidth + 1 && !["auto", "scroll"].includes(st.overflowX)) out.push(`${what(e)} is cut off (${e.scrollWidth} in ${e.clientWidth} px)`);
  }
  return out.slice(0, 12);
}

const tests = [];
// BF_CATALOG=embedded: the core carries the build's own catalog, and only the tests made for
// it run; the others run against the test's small catalog.
const EMBEDDED = env.BF_CATALOG === "embedded";
// BF_GROUP: the core is set up for one group of tests ("live": its model streams; "voice": a
// read-aloud voice is installed), and only that group's tests run.
const GROUP = env.BF_GROUP ?? "";
const test = (name, fn, { embedded = false, group = "" } = {}) => {
  if (embedded === EMBEDDED && group === GROUP) tests.push({ name, fn });
};

test("every page loads in both themes with no console error, screenshots kept", async (t) => {
  for (const theme of ["light", "dark"]) {
    const page = await open(t, { theme });
    for (const id of PAGES) {
      await go(page, id);
      await settled(page);
      const stillLoading = await page.locator("#content .empty", { hasText: "Loading…" }).count();
      assert(stillLoading === 0, `${id} in ${theme}: ${stillLoading} part(s) still loading once every read has answered`);
      // The suggestion for the language spoken is part of the Models page as it settles.
      if (id === "models") {
        const text = await page.locator("#content").innerText();
        assert(/Suggested model for|Any model that recognises/.test(text), `models in ${theme}: no suggestion under the language`);
      }
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert(theme === "dark" ? bg === "rgb(27, 33, 36)" : bg === "rgb(246, 244, 239)", `${id} in ${theme}: background ${bg}`);
      assert(await page.locator(`.nav a[data-page="${id}"][aria-current="page"]`).count() === 1, `${id}: not marked in the sidebar`);
      // The whole page: the window grows to the height of its scrolled content for the picture.
      const tall = await page.evaluate(() => document.getElementById("content").scrollHeight);
      await page.setViewportSize({ width: 980, height: Math.max(680, Math.min(tall, 6000)) });
      await page.screenshot({ path: path.join(SHOTS, `${id}-${theme}.png`) });
      // The window at its smallest and large, as a user sees it: nothing sticks out of its
      // box or past the window's edge.
      for (const [size, viewport] of Object.entries(WINDOW_SIZES)) {
        await page.setViewportSize(viewport);
        await page.screenshot({ path: path.join(SHOTS, `${id}-${theme}-${size}.png`) });
        const out = await page.evaluate(overflowing);
        assert(out.length === 0, `${id} in ${theme} at its ${size} size: ${out.join(" | ")}`);
        // A setting's name and hint keep room to be read beside (or above) its controls.
        const squeezed = await page.locator("#content .row > .label").evaluateAll((els) => els
          .filter((e) => e.getBoundingClientRect().width > 0 && e.getBoundingClientRect().width < 180 && e.textContent.trim())
          .map((e) => `"${e.textContent.trim().slice(0, 30)}" in ${Math.round(e.getBoundingClientRect().width)} px`));
        assert(squeezed.length === 0, `${id} in ${theme} at its ${size} size squeezes labels: ${squeezed.join(" | ")}`);
      }
      await page.setViewportSize({ width: 980, height: 680 });
    }
  }
});

// Every command of the table has its arm in this build, so no page may say a feature is
// missing, and none shows a failure as it opens.
test("no page says a feature is left out or shows a failure as it opens", async (t) => {
  const page = await open(t);
  for (const command of ["scribe_status", "read_status", "read_natural_status"]) await invoke(command);
  for (const id of PAGES) {
    await go(page, id);
    const text = await page.locator("#content").innerText();
    assert(!/in this build|part of this build/i.test(text), `${id} says something is not in this build: ${text}`);
    const failures = await page.locator("#content [data-unavailable], #content .notice.error, #content .field-error:not([hidden])").allTextContents();
    assert(failures.length === 0, `${id} shows a failure: ${failures.join(" | ")}`);
  }
});

test("a model download shows its progress, can be cancelled, and completes", async (t) => {
  const page = await open(t, { hash: "models" });
  const row = page.locator('[data-model="dictation-en-1"]');
  const info = () => invoke("get_model_info", { modelId: "dictation-en-1" });
  // The hub lets the file out 4 KB at a time, as the test allows.
  await row.getByRole("button", { name: /^Download/ }).click();
  await until("part of the file shown as downloaded", async () => {
    await post("test/hook", { action: "hub_allow", bytes: 4096 });
    const bar = row.locator('[role="progressbar"]');
    const got = Number(await bar.getAttribute("data-downloaded", { timeout: 1000 }));
    return got > 0 && got < 400000 && Number(await bar.getAttribute("aria-valuenow")) < 100;
  });
  await page.screenshot({ path: path.join(SHOTS, "models-downloading.png") });
  await row.getByRole("button", { name: /^Cancel/ }).click();
  await row.getByRole("button", { name: /^Download/ }).waitFor({ timeout: WAIT });
  await until("the cancelled download to end", async () => {
    await post("test/hook", { action: "hub_allow", bytes: 4096 });
    return !(await info()).is_downloading;
  });
  assert(!(await info()).is_downloaded, "cancelled, yet downloaded");
  await post("test/hook", { action: "hub_allow", bytes: 400000 });
  await row.getByRole("button", { name: /^Download/ }).click();
  await row.getByRole("button", { name: /^Use/ }).waitFor({ timeout: WAIT });
  assert((await info()).is_downloaded, "not downloaded");
  assert(await page.locator('#installed-models [data-model="dictation-en-1"]').count() === 1, "not listed as installed");
});

test("changing a setting on the page stores it in the settings file", async (t) => {
  const page = await open(t, { hash: "settings" });
  const before = settingsFile().settings?.history_limit;
  const next = before === 12 ? 13 : 12;
  await page.fill("#history-limit", String(next));
  await page.press("#history-limit", "Tab");
  await until("history_limit in the file", () => settingsFile().settings?.history_limit === next);
  await page.selectOption("#unload-timeout", "min2");
  await until("model_unload_timeout in the file", () => settingsFile().settings?.model_unload_timeout === "min2");
  const sound = !(await page.locator("#audio-feedback").isChecked());
  await page.locator("#audio-feedback").click();
  await until("audio_feedback in the file", () => settingsFile().settings?.audio_feedback === sound);
  // A value the core refuses is put back and the reason shown beside it.
  await page.fill("#external-script", path.join(DATA, "no-such-script.sh"));
  await page.press("#external-script", "Tab");
  const error = page.locator("#settings-delivery .row:has(#external-script) .field-error");
  await error.waitFor({ timeout: WAIT });
  assert((await page.inputValue("#external-script")) === "", "the refused path stays in the field");
  assert(settingsFile().settings?.external_script_path == null, "the refused path was stored");
});

test("an API key is taken but never shown back", async (t) => {
  const page = await open(t, { hash: "settings" });
  const secret = "sk-brookfen-test-0123456789";
  const key = page.locator('#settings-cleanup input[type="password"]');
  await key.fill(secret);
  await page.locator("#settings-cleanup").getByRole("button", { name: "Save key" }).click();
  await until("the key saved", async () => {
    if (await page.locator(".toast.error").count()) throw new Error(await page.locator(".toast.error").first().textContent());
    return (await key.inputValue()) === "";
  });
  await go(page, "home");
  await go(page, "settings");
  const values = await page.locator("input, textarea").evaluateAll((els) => els.map((e) => e.value));
  assert(!values.some((v) => v.includes(secret)), "the key is in a field");
  assert(!(await page.content()).includes(secret), "the key is in the page");
  assert((await key.getAttribute("placeholder")).includes("A key is saved"), "no sign that a key is saved");
});

test("the level meter follows the microphone level events", async (t) => {
  const page = await open(t, { hash: "settings" });
  await post("test/emit", { name: "mic-level", payload: [0.1, 0.8, 0.3] });
  await until("the meter at 80", async () => (await page.getAttribute("#level-meter", "aria-valuenow")) === "80");
  await post("test/emit", { name: "mic-level", payload: [0, 0.05] });
  await until("the meter at 5", async () => (await page.getAttribute("#level-meter", "aria-valuenow")) === "5");
});

test("a dictation appears at the top of History, search finds it, delete removes it", async (t) => {
  const page = await open(t, { hash: "models" });
  const tiny = page.locator('[data-model="tiny-parakeet"]');
  if (await tiny.getByRole("button", { name: /^Use/ }).count()) await tiny.getByRole("button", { name: /^Use/ }).click();
  await tiny.locator(".badge", { hasText: "In use" }).waitFor({ timeout: WAIT });
  await post("test/history", { text: "an older note about apples" });
  await go(page, "history");
  const d = await post("test/dictate", { wav: env.BF_WAV });
  assert(d.id, `dictation failed: ${JSON.stringify(d)}`);
  const first = page.locator("#history-list .entry").first();
  await until("the dictation at the top", async () => (await first.getAttribute("data-entry")) === String(d.id));
  const shown = (await first.locator("[data-transcript]").textContent()).trim();
  assert(shown === d.text.trim() || (!d.text.trim() && shown === "(nothing heard)"), `shown "${shown}", dictated "${d.text}"`);
  await page.screenshot({ path: path.join(SHOTS, "history-after-dictation.png") });

  // Search: a word of the dictation finds it and leaves the older note out.
  const word = d.text.split(/\s+/).sort((a, b) => b.length - a.length)[0] ?? "";
  const query = word || "older note";
  await page.fill("#history-search", query);
  await until("the search result", async () => {
    const ids = await page.locator("#history-list .entry").evaluateAll((els) => els.map((e) => e.dataset.entry));
    return word ? ids.includes(String(d.id)) : ids.length === 1;
  });
  await page.fill("#history-search", "zzqx-nothing-like-this");
  await page.getByText("Nothing matches your search.").waitFor({ timeout: WAIT });
  await page.fill("#history-search", "");

  // Delete, confirmed in place.
  await first.getByRole("button", { name: "Delete transcript" }).click();
  await first.getByRole("button", { name: "Confirm: Delete transcript" }).click();
  await until("the entry gone", async () => (await page.locator(`[data-entry="${d.id}"]`).count()) === 0);
  const left = await invoke("get_history_entries", { cursor: null, limit: 50 });
  assert(!left.entries.some((e) => e.id === d.id), "still in the history");
});

test("History plays a recording the app serves from its recordings folder only, and saves through the chooser", async (t) => {
  const page = await open(t, { hash: "models" });
  const tiny = page.locator('[data-model="tiny-parakeet"]');
  if (await tiny.getByRole("button", { name: /^Use/ }).count()) await tiny.getByRole("button", { name: /^Use/ }).click();
  await tiny.locator(".badge", { hasText: "In use" }).waitFor({ timeout: WAIT });
  await go(page, "history");
  const d = await post("test/dictate", { wav: env.BF_WAV });
  assert(d.id && d.file, `dictation made no recording: ${JSON.stringify(d)}`);
  const entry = page.locator(`[data-entry="${d.id}"]`);
  await entry.waitFor({ timeout: WAIT });
  const recordings = path.join(DATA, "recordings");
  const wavBytes = fs.readFileSync(path.join(recordings, d.file));

  // Play: the recording plays in the page to its end, no folder opened in its place.
  await entry.getByRole("button", { name: "Play the recording" }).click();
  await entry.getByRole("button", { name: "Stop playing" }).waitFor({ timeout: WAIT });
  await entry.getByRole("button", { name: "Play the recording" }).waitFor({ timeout: WAIT });
  assert((await page.locator(".toast.error").count()) === 0, `playing failed: ${await page.locator(".toast.error").allTextContents()}`);

  // What the page is served: the recording's own bytes, and nothing from anywhere else.
  fs.symlinkSync(path.join(DATA, "history.db"), path.join(recordings, "linked.wav"));
  fs.mkdirSync(path.join(recordings, "inner"), { recursive: true });
  fs.writeFileSync(path.join(recordings, "inner", "deep.wav"), "x");
  fs.writeFileSync(path.join(DATA, "outside.wav"), "x");
  // Asked as the page's own origin asks (its token), so a refusal is not an unsent cookie.
  const answers = await Promise.all([
encodeURIComponent(d.file), "..%2Fhistory.db", "%2E%2E%2Foutside.wav", "linked.wav", "inner%2Fdeep.wav", "inner/deep.wav",
    "..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd", "", "missing.wav"].map(async (n) => {
    const r = await fetch(`${URL_}recordings/${n}`, { headers: { "X-BF-Token": TOKEN } });
    return { n, status: r.status, size: r.ok ? (await r.arrayBuffer()).byteLength : 0 };
  }));
  assert(answers[0].status === 200 && answers[0].size === wavBytes.length, `the recording is not served: ${JSON.stringify(answers[0])}`);
  for (const a of answers.slice(1)) assert(a.status !== 200, `served what is not a recording: ${JSON.stringify(a)}`);
  const unasked = await fetch(`${URL_}recordings/${encodeURIComponent(d.file)}`);
  assert(unasked.status !== 200, "a recording is served to a caller without the token");
  fs.rmSync(path.join(recordings, "linked.wav"));
  fs.rmSync(path.join(recordings, "inner"), { recursive: true });
  fs.rmSync(path.join(DATA, "outside.wav"));

  // Export: the chooser says where; a cancelled chooser writes nothing.
  const outside = path.join(DATA, "..", "exports");
  fs.mkdirSync(outside, { recursive: true });
  const txt = path.join(outside, "mine.txt");
  const wav = path.join(outside, "mine.wav");
  const transcript = (await invoke("get_history_entries", { cursor: null, limit: 50 })).entries.find((e) => e.id === d.id).transcription_text;
  await entry.getByRole("button", { name: "Export…" }).click();
  assert((await entry.locator("input").count()) === 0, "the export still asks for a typed path");
  for (const theme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: theme });
    await page.screenshot({ path: path.join(SHOTS, `history-export-${theme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light" });
  // The row stays open through a redraw: a star changes the entry and draws the list again.
  await entry.getByRole("button", { name: "Star (starred transcripts are kept)" }).click();
  await entry.getByRole("button", { name: "Unstar" }).waitFor({ timeout: WAIT });
  assert((await entry.getByRole("button", { name: "Save text…" }).count()) === 1, "a redraw closed the export row");
  await entry.getByRole("button", { name: "Unstar" }).click();
  await entry.getByRole("button", { name: "Star (starred transcripts are kept)" }).waitFor({ timeout: WAIT });
  if (transcript.trim()) {
    await post("test/dialog", { answers: [txt] });
    await entry.getByRole("button", { name: "Save text…" }).click();
    await until("the transcript saved", () => fs.existsSync(txt) && fs.readFileSync(txt, "utf8") === transcript);
    // A save closes the row once the file is written; open it again only after that.
    await entry.getByRole("button", { name: "Save text…" }).waitFor({ state: "detached", timeout: WAIT });
    await entry.getByRole("button", { name: "Export…" }).click();
  }
  await post("test/dialog", { answers: [null] });
  await entry.getByRole("button", { name: "Save recording…" }).click();
  await until("the cancel settled", async () => !(await entry.getByRole("button", { name: "Save recording…" }).isDisabled()));
  assert(!fs.existsSync(wav), "a cancelled chooser saved the recording");
  await post("test/dialog", { answers: [wav] });
  await entry.getByRole("button", { name: "Save recording…" }).click();
  await until("the recording saved", () => fs.existsSync(wav) && fs.readFileSync(wav).equals(wavBytes));
  assert((await page.locator(".toast.error").count()) === 0, `an export failed: ${await page.locator(".toast.error").allTextContents()}`);
  await invoke("delete_history_entry", { id: d.id });
});

test("the meetings folder is changed through the chooser, and the page says only what changed", async (t) => {
  const page = await open(t, { hash: "meetings" });
  const change = page.locator("#scribe-change-folder");
  await change.waitFor({ timeout: WAIT });
  assert((await page.locator("input#scribe-destination").count()) === 0, "the folder is still a typed field");
  const before = settingsFile().settings?.scribe_destination ?? null;
  const note = page.locator("#move-note");
  // Cancelled: nothing changes, nothing is claimed.
  await post("test/dialog", { answers: [null] });
  await change.click();
  await until("the cancel settled", async () => !(await change.isDisabled()));
  assert((await note.textContent()) === "", `a cancelled chooser reports: ${await note.textContent()}`);
  assert((settingsFile().settings?.scribe_destination ?? null) === before, "a cancelled chooser changed the folder");
  // A new folder: the setting points at it and the note says so.
  const fresh = path.join(DATA, "..", "meeting-notes");
  fs.mkdirSync(fresh, { recursive: true });
  await post("test/dialog", { answers: [fresh] });
  await change.click();
  await until("the note", async () => (await note.textContent()).includes(fresh));
  assert((await note.textContent()).startsWith("Transcripts now go to"), `the note: ${await note.textContent()}`);
  assert(settingsFile().settings?.scribe_destination === fresh, `the setting is ${settingsFile().settings?.scribe_destination}`);
  assert((await page.locator("#scribe-destination").textContent()) === fresh, "the page still shows the old folder");
  await page.locator("#scribe-mic").scrollIntoViewIfNeeded();
  for (const theme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: theme });
    await page.screenshot({ path: path.join(SHOTS, `meetings-folder-${theme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light" });
  // The same folder again is no change, and is not called one.
  await post("test/dialog", { answers: [fresh] });
  await change.click();
  await until("the note", async () => (await note.textContent()).includes("already"));
  await invoke("scribe_change_destination", { newDir: before ?? (await invoke("scribe_default_destination")), moveExisting: false });
});

// The stored text may order or spell the keys its own way; the keys themselves must match.
const storedKeys = (text) => (text ?? "").toLowerCase().split("+").map((k) => ({ control: "ctrl" })[k] ?? k).sort().join("+");

// Presses Change on a Shortcuts row and records Ctrl+Shift+`key` (a key code, "KeyK").
async function recordCtrlShift(page, row, key) {
  await row.getByRole("button", { name: /^Change the shortcut/ }).click();
  await row.locator("kbd", { hasText: "Press keys" }).waitFor({ timeout: WAIT });
  for (const k of ["Control", "Shift", key]) await page.keyboard.down(k);
  for (const k of [key, "Shift", "Control"]) await page.keyboard.up(k);
}

test("recording a shortcut stores it", async (t) => {
  const page = await open(t, { hash: "shortcuts" });
  const row = page.locator('.row:has([data-binding="transcribe"])');
  await recordCtrlShift(page, row, "KeyK");
  await until("the new shortcut in the file", async () => {
    if (await row.locator(".field-error:not([hidden])").count()) throw new Error(await row.locator(".field-error").textContent());
    return storedKeys(settingsFile().settings?.bindings?.transcribe?.current_binding) === "ctrl+k+shift";
  });
  await until("the keycaps of the new shortcut", async () =>
    (await row.locator("[data-binding] kbd").allTextContents()).sort().join("+") === "Ctrl+K+Shift");
});

test("a combination another shortcut holds is refused and both keep their keys", async (t) => {
  const page = await open(t, { hash: "shortcuts" });
  const before = settingsFile().settings?.bindings ?? {};
  const held = before.repaste_last?.current_binding;
  const own = before.fix_word?.current_binding;
  assert(held && own && held !== own, `unexpected stored bindings: ${held} ${own}`);
  const row = page.locator('.row:has([data-binding="fix_word"])');
  const caps = async () => (await row.locator("[data-binding] kbd").allTextContents()).join("+");
  const shown = await caps();
  await row.getByRole("button", { name: /^Change the shortcut/ }).click();
  await row.locator("kbd", { hasText: "Press keys" }).waitFor({ timeout: WAIT });
  // The keys of the paste-again shortcut (ctrl+alt+v by default), pressed on the other row.
  const keys = held.split("+").map((k) => ({ ctrl: "Control", control: "Control", alt: "Alt", option: "Alt", shift: "Shift" })[k] ?? `Key${k.toUpperCase()}`);
  for (const k of keys) await page.keyboard.down(k);
  for (const k of [...keys].reverse()) await page.keyboard.up(k);
  const error = row.locator(".field-error:not([hidden])");
  await error.waitFor({ timeout: WAIT });
  const text = await error.textContent();
  assert(/already in use/.test(text), `the refusal does not say why: ${text}`);
  const after = settingsFile().settings?.bindings ?? {};
  assert(after.fix_word?.current_binding === own, `the duplicate was stored: ${after.fix_word?.current_binding}`);
  assert(after.repaste_last?.current_binding === held, `the other binding changed: ${after.repaste_last?.current_binding}`);
  await until("the old keycaps back", async () => (await caps()) === shown);
});

test("a shortcut changed after a Reset keeps its new keys when the reset is answered last", async (t) => {
  const page = await open(t, { hash: "shortcuts" });
  const row = page.locator('.row:has([data-binding="transcribe"])');
  const caps = async () => (await row.locator("[data-binding] kbd").allTextContents()).sort().join("+");
  // A shortcut of its own first, so that there is something to reset.
  await recordCtrlShift(page, row, "KeyJ");
  await until("the keycaps of the set shortcut", async () => (await caps()) === "Ctrl+J+Shift");
  const reset = row.getByRole("button", { name: /^Reset/ });
  await page.waitForTimeout(300);
  assert(await reset.isEnabled(), "the shortcut is no longer its default, yet its Reset is off");
  // This core registers shortcuts only while they are suspended, as they are while one is
  // being recorded; so that the reset is taken, it is asked while they are.
  await invoke("suspend_all_bindings");
  const held = await holdFirstAnswer(page, "reset_binding");
  try {
    await reset.click();
    await until("the reset asked", async () => held.asked);
    await held.answered;
    const changed = page.waitForResponse((r) => (r.request().postData() ?? "").includes('"name":"change_binding"'), { timeout: WAIT });
    await recordCtrlShift(page, row, "KeyK");
    await changed;
    // Drawn once the recording has ended and the change's answer is in (while keys are being
    // recorded the row shows them as they are pressed).
    const change = row.getByRole("button", { name: /^Change the shortcut/ });
    await until("the change's answer drawn", async () =>
      (await change.getAttribute("aria-pressed")) === null && (await change.isEnabled()) && (await caps()) === "Ctrl+K+Shift");
    held.release();
    await until("the reset's answer handed over", async () => held.handedOver);
    await page.waitForTimeout(300);
  } finally {
    await held.stop();
  }
  const stored = settingsFile().settings?.bindings?.transcribe?.current_binding;
  const shown = await caps();
  await invoke("suspend_all_bindings");
  const back = await invoke("reset_binding", { id: "transcribe" });
  await invoke("resume_all_bindings");
  assert(back?.success, `the reset was refused: ${JSON.stringify(back)}`);
  assert(storedKeys(stored) === "ctrl+k+shift", `changed after the reset, yet ${stored} is stored`);
  assert(shown === "Ctrl+K+Shift", `${stored} is stored, yet the row shows ${shown}`);
});

test("shortcuts not registered in these settings say why", async (t) => {
  const s = await invoke("get_app_settings");
  const reason = (page, id) => page.locator(`[data-not-registered="${id}"]`);
  try {
    await invoke("change_post_process_enabled_setting", { enabled: false });
    let page = await open(t, { hash: "shortcuts" });
    assert(/post-processing is turned off/.test(await reason(page, "transcribe_with_post_process").textContent()), "no reason for post-processing");
    assert(/not supported on this desktop/.test(await reason(page, "read_region").textContent()), "no reason for the screen region");
    for (const id of ["transcribe", "repaste_last", "fix_word"])
      assert((await reason(page, id).count()) === 0, `${id} is registered but marked`);
    await invoke("change_post_process_enabled_setting", { enabled: true });
    page = await open(t, { hash: "shortcuts" });
    assert((await reason(page, "transcribe_with_post_process").count()) === 0, "post-processing is on but its shortcut is marked");
    assert((await reason(page, "read_region").count()) === 1, "the screen region lost its reason");
  } finally {
    await invoke("change_post_process_enabled_setting", { enabled: s.post_process_enabled === true });
  }
});

test("a setting the desktop did not follow is said on whatever page is open", async (t) => {
  const page = await open(t, { hash: "history" });
  const errors = {
    bindings: "These shortcuts no longer work: Paste last transcript again (the desktop ended the shortcuts session " +
      "and did not bind them again: the desktop refused the shortcuts). Change a shortcut to register them again.",
    keyboard_implementation: "Native keys could not start: no input device can be read. Using global shortcuts for this session.",
    autostart_enabled: "Brook Fen could not be set to start at login: Permission denied",
  };
  // A change with nothing refused says nothing.
  await post("test/emit", { name: "settings-changed", payload: { setting: "bindings" } });
  await post("test/emit", { name: "settings-changed", payload: { setting: "autostart_enabled", value: true } });
  for (const [setting, error] of Object.entries(errors)) {
    await post("test/emit", { name: "settings-changed", payload: { setting, error } });
    const said = page.locator(".toast.error", { hasText: error.slice(0, 30) });
    await said.waitFor({ timeout: WAIT });
    assert((await said.textContent()) === error, `the toast for ${setting} says ${await said.textContent()}`);
  }
  const all = await page.locator(".toast").allTextContents();
  assert(all.length === Object.keys(errors).length, `more or less was said: ${all}`);
  await page.screenshot({ path: path.join(SHOTS, "settings-refused-toasts.png") });
});

test("transcript text is shown as text, never as markup", async (t) => {
  const { id } = await post("test/history", { text: EVIL });
  assert(id, "no entry");
  const page = await open(t, { hash: "home" });
  for (const where of ["home", "history"]) {
    await go(page, where);
    const node = page.locator(`[data-transcript]`, { hasText: EVIL }).first();
    await node.waitFor({ timeout: WAIT });
    assert((await node.textContent()).includes(EVIL), `${where}: the text is not shown as typed`);
    assert((await page.locator("#content img").count()) === 0, `${where}: an image element was made`);
    await page.screenshot({ path: path.join(SHOTS, `xss-${where}.png`) });
  }
  await invoke("delete_history_entry", { id });
});

test("an older answer never paints over a newer one", async (t) => {
  const page = await open(t, { hash: "home" });
  // The home page's read after the first note is answered at once but handed over only once
  // the second note is shown; every text the slot shows is recorded.
  const held = await holdFirstAnswer(page, "get_history_entries");
  await page.evaluate(() => {
    window.shownLast = [];
    const slot = document.getElementById("last-transcript");
    new MutationObserver(() => {
      const text = slot.querySelector("[data-transcript]")?.textContent;
      if (text && window.shownLast.at(-1) !== text) window.shownLast.push(text);
    }).observe(slot, { childList: true });
  });
  const [OLDER, NEWER] = ["the older of two notes", "the newer of two notes"];
  const a = await post("test/history", { text: OLDER });
  await until("the home page's read after the first note", async () => held.asked);
  await held.answered;
  const b = await post("test/history", { text: NEWER });
  const last = page.locator("#last-transcript [data-transcript]");
  await until("the newer note on the home page", async () => (await last.textContent()) === NEWER);
  held.release();
  await until("the held answer handed over", async () => held.handedOver);
  await page.waitForTimeout(300);
  await held.stop();
  const shown = await page.evaluate(() => window.shownLast);
  assert(!shown.slice(shown.indexOf(NEWER)).includes(OLDER) && (await last.textContent()) === NEWER,
    `the older answer was drawn over the newer: the slot showed ${JSON.stringify(shown)}`);
  for (const { id } of [a, b]) await invoke("delete_history_entry", { id });
});

test("an older read's failure never replaces a newer model list", async (t) => {
  const page = await open(t, { hash: "models" });
  const slot = page.locator("#installed-models");
  await slot.locator("[data-model]").first().waitFor({ timeout: WAIT });
  // The read asked on a first change fails, but the page hears of it only after a second
  // change's read has drawn the list; every failure the list shows is recorded.
  const held = await holdFirstAnswer(page, "get_available_models", { fail: "the list could not be read" });
  await page.evaluate(() => {
    window.listFailures = 0;
    const s = document.getElementById("installed-models");
    window.listDraws = 0;
    new MutationObserver(() => {
      window.listDraws++;
      if (s.querySelector(".notice.error")) window.listFailures++;
    }).observe(s, { childList: true });
  });
  await post("test/emit", { name: "models-updated" });
  await until("the page's read after the first change", async () => held.asked);
  await held.answered;
  await post("test/emit", { name: "models-updated" });
  await until("the list drawn for the second change", async () => (await page.evaluate(() => window.listDraws)) > 0);
  held.release();
  await until("the failed answer handed over", async () => held.handedOver);
  await page.waitForTimeout(300);
  await held.stop();
  const failures = await page.evaluate(() => window.listFailures);
  assert(failures === 0 && (await slot.locator("[data-model]").count()) > 0,
    `an older read's failure replaced the newer list (${failures} failures shown)`);
});

// The Models page's "I speak" choice: the language it holds, one it offers besides detect
// automatically, and what the slot under it shows (the suggestion for it, or nothing).
async function languagePicker(t) {
  const page = await open(t, { hash: "models" });
  const select = page.locator("#i-speak");
  await select.waitFor({ timeout: WAIT });
  const before = await select.inputValue();
  const spoken = await select.evaluate((s) => [...s.options].map((o) => o.value).find((v) => v !== "auto"));
  const shown = () => select.evaluate((s) => s.closest(".rows").nextElementSibling.textContent.trim());
  return { page, select, before, spoken, shown };
}

test("a suggestion asked for an earlier language never shows under a later one", async (t) => {
  const { page, select, before, spoken, shown } = await languagePicker(t);
  await select.selectOption(spoken);
  await until("the suggestion for the language picked", async () => (await shown()) !== "");
  // The suggestion for a language picked first is handed to the page only after a later pick
  // (detect automatically, which shows none) has been drawn.
  const held = await holdFirstAnswer(page, "pack_for_language");
  await select.selectOption("auto");
  await until("no suggestion for detect automatically", async () => (await shown()) === "");
  await select.selectOption(spoken);
  await until("the page's ask for the language picked", async () => held.asked);
  await held.answered;
  await select.selectOption("auto");
  await page.waitForTimeout(300);
  // Busy while any read for the slot is out, even once a later one has been drawn.
  const busy = () => select.evaluate((s) => s.closest(".rows").nextElementSibling.getAttribute("aria-busy"));
  const busyWhileHeld = await busy();
  held.release();
  await until("the older answer handed over", async () => held.handedOver);
  await page.waitForTimeout(300);
  await held.stop();
  const left = await shown();
  const busyAfter = await busy();
  await select.selectOption(before);
  assert(left === "", `the suggestion for ${spoken} shows while detect automatically is picked: "${left}"`);
  assert(busyWhileHeld === "true" && busyAfter === null,
    `the slot's busy mark: ${busyWhileHeld} while a read was out, ${busyAfter} once all had answered`);
});

// The answer to an earlier action is held back until a later action of the same kind has been
// answered (and, with `laterShown`, drawn); then it is handed over.
async function earlierAnsweredLast(page, command, { earlier, later, laterShown, fail }) {
  const held = await holdFirstAnswer(page, command, { fail });
  await earlier();
  await until(`the page's first ask of ${command}`, async () => held.asked);
  await held.answered;
  const laterAnswered = page.waitForResponse((r) => r.request() !== held.asked && r.url().includes("/__bf__/invoke")
    && (r.request().postData() ?? "").includes(`"name":"${command}"`), { timeout: WAIT });
  await later();
  await laterAnswered;
  if (laterShown) await until("the later action drawn", laterShown);
  held.release();
  await until("the held answer handed over", async () => held.handedOver);
  await page.waitForTimeout(300);
  await held.stop();
}

test("a language picked later keeps its place on Models when the earlier pick is answered last", async (t) => {
  const { page, select, before, spoken, shown } = await languagePicker(t);
  await select.selectOption("auto");
  await until("no suggestion for detect automatically", async () => (await shown()) === "");
  await settled(page);
  await earlierAnsweredLast(page, "change_selected_language_setting", {
    earlier: () => select.selectOption(spoken),
    later: () => select.selectOption("auto"),
  });
  await settled(page);
  const left = await shown();
  const stored = settingsFile().settings?.selected_language;
  const value = await select.inputValue();
  await select.selectOption(before);
  assert(stored === "auto" && value === "auto", `picked detect automatically: stored ${stored}, the choice shows ${value}`);
  assert(left === "", `the suggestion for ${spoken} shows while detect automatically is picked: "${left}"`);
});

test("the meeting language's model line is the one for the language picked last", async (t) => {
  const page = await open(t, { hash: "meetings" });
  const picker = page.locator("#scribe-language");
  await picker.waitFor({ timeout: WAIT });
  await settled(page);
  const hint = page.locator("#scribe-language-pack");
  const was = await picker.inputValue();
  const other = was === "auto" ? "" : "auto";
  // The earlier pick's read fails, which leaves no line; the later one's answer gives one.
  await earlierAnsweredLast(page, "scribe_meeting_pack", {
    fail: "the model could not be looked up",
    earlier: () => picker.selectOption(other),
    later: () => picker.selectOption(was),
    laterShown: async () => (await hint.textContent()) !== "",
  });
  const line = await hint.textContent();
  assert(/^(No model can transcribe this language\.|Transcribed with .+)$/.test(line),
    `under ${JSON.stringify(was)} the language's model line reads "${line}"`);
  await invoke("scribe_update_settings", { patch: { language: "" } });
});

test("the read-aloud speed shows the last move, not an earlier one answered last", async (t) => {
  const page = await open(t, { hash: "read" });
  const speed = page.locator("#read-speed");
  await speed.waitFor({ timeout: WAIT });
  const label = page.locator("#read-speed + span");
  const move = (v) => speed.evaluate((el, v) => {
    el.value = v;
    el.dispatchEvent(new Event("input"));
    el.dispatchEvent(new Event("change"));
  }, v);
  await earlierAnsweredLast(page, "read_set_speed", {
    earlier: () => move("1.5"),
    later: () => move("0.8"),
    laterShown: async () => (await label.textContent()) === "0.80×",
  });
  const [value, text] = [await speed.inputValue(), await label.textContent()];
  const stored = (await invoke("get_app_settings")).read_speed;
  await invoke("read_set_speed", { speed: 1 });
  assert(Math.abs(stored - 0.8) < 0.01, `the speed stored is ${stored}`);
  assert(value === "0.8" && text === "0.80×", `0.8 was stored last, yet the slider shows ${value} (${text})`);
});

test("Settings show the provider and the prompt taken last, whatever order the answers come in", async (t) => {
  const page = await open(t, { hash: "settings" });
  await settled(page);
  const s = await invoke("get_app_settings");

  // The provider's fields follow the provider picked last.
  const provider = page.locator("#provider");
  const was = await provider.inputValue();
  const other = s.post_process_providers.find((p) => p.id !== was);
  const address = page.locator('#settings-cleanup input[id^="pp-url"]');
  await earlierAnsweredLast(page, "set_post_process_provider", {
    earlier: () => provider.selectOption(other.id),
    later: () => provider.selectOption(was),
    laterShown: async () => (await address.inputValue()) === s.post_process_providers.find((p) => p.id === was).base_url,
  });
  const shownAddress = await address.inputValue();
  const storedProvider = (await invoke("get_app_settings")).post_process_provider_id;
  assert(storedProvider === was && (await provider.inputValue()) === was, `${was} picked last, ${storedProvider} stored`);
  assert(shownAddress === s.post_process_providers.find((p) => p.id === was).base_url,
    `${was} is picked, yet the address shown is ${other.id}'s: ${shownAddress}`);

  // The prompt taken into use last is the one marked in use.
  const free = await page.locator("#prompts .entry").evaluateAll((es) =>
    es.filter((e) => !e.querySelector(".badge")).map((e) => e.dataset.prompt));
  assert(free.length >= 2, `two prompts not in use are needed: ${free}`);
  const entry = (id) => page.locator(`#prompts .entry[data-prompt="${id}"]`);
  await earlierAnsweredLast(page, "set_post_process_selected_prompt", {
    earlier: () => entry(free[0]).getByRole("button", { name: "Use" }).click(),
    later: () => entry(free[1]).getByRole("button", { name: "Use" }).click(),
    laterShown: async () => (await entry(free[1]).locator(".badge").count()) === 1,
  });
  const inUse = await page.locator("#prompts .entry").evaluateAll((es) =>
    es.filter((e) => e.querySelector(".badge")).map((e) => e.dataset.prompt));
  const storedPrompt = (await invoke("get_app_settings")).post_process_selected_prompt_id;
  assert(storedPrompt === free[1], `${free[1]} taken into use last, ${storedPrompt} stored`);
  assert(JSON.stringify(inUse) === JSON.stringify([storedPrompt]), `${storedPrompt} is in use, yet the page marks ${JSON.stringify(inUse)}`);

});

test("a refusal answered after a later change leaves that change shown, and says nothing of it", async (t) => {
  const page = await open(t, { hash: "settings" });
  await settled(page);
  const style = page.locator("#overlay-style");
  const was = await style.inputValue();
  const [earlier, later] = ["live", "minimal", "none"].filter((v) => v !== was);
  // The core takes both; the page is told the earlier one was refused, after the later one
  // has been answered.
  await earlierAnsweredLast(page, "change_overlay_style_setting", {
    fail: "the setting could not be written",
    earlier: () => style.selectOption(earlier),
    later: () => style.selectOption(later),
  });
  const shown = await style.inputValue();
  const stored = settingsFile().settings?.overlay_style;
  const said = await page.locator(".row:has(#overlay-style) .field-error").allTextContents();
  assert(stored === later && shown === later, `${later} was picked last and stored as ${stored}, yet the choice shows ${shown}`);
  assert(said.length === 0, `the earlier pick's refusal is shown under the later one: ${JSON.stringify(said)}`);

  // A refusal of the change made last still puts back the value the page was told the core took
  // before it.
  const held = await holdFirstAnswer(page, "change_overlay_style_setting", { fail: "the setting could not be written" });
  await style.selectOption(earlier);
  await until("the refused pick asked", async () => held.asked);
  held.release();
  await until("the refusal shown", async () => (await page.locator(".row:has(#overlay-style) .field-error").count()) === 1);
  await held.stop();
  const back = await style.inputValue();
  await invoke("change_overlay_style_setting", { style: was });
  assert(back === later, `after the last pick's refusal the choice shows ${back}, not ${later}, the value taken before`);
});

test("two custom words added one after the other are both kept, and the page lists what is stored", async (t) => {
  const page = await open(t, { hash: "settings" });
  await settled(page);
  const before = (await invoke("get_app_settings")).custom_words ?? [];
  const input = page.getByRole("textbox", { name: "New custom word" });
  const add = async (w) => {
    await input.fill(w);
    await input.press("Enter");
  };
  // The first word's save is answered at once but handed to the page only after the second
  // word has been entered.
  const held = await holdFirstAnswer(page, "update_custom_words");
  await add("Brookfen");
  await until("the first word's save", async () => held.asked);
  await held.answered;
  await add("Fenland");
  await page.waitForTimeout(300);
  held.release();
  await until("the held answer handed over", async () => held.handedOver);
  await until("the second word stored", async () => ((await invoke("get_app_settings")).custom_words ?? []).includes("Fenland"));
  await page.waitForTimeout(300);
  await held.stop();
  const stored = (await invoke("get_app_settings")).custom_words ?? [];
  const shown = await page.locator("#custom-words kbd").evaluateAll((ks) => ks.map((k) => k.firstChild.textContent));
  await invoke("update_custom_words", { words: before });
  assert(stored.includes("Brookfen") && stored.includes("Fenland"), `two words added, stored: ${JSON.stringify(stored)}`);
  assert(JSON.stringify(shown) === JSON.stringify(stored), `stored ${JSON.stringify(stored)}, the page lists ${JSON.stringify(shown)}`);
});

test("a transcript added while History is read stays listed", async (t) => {
  const page = await open(t, { hash: "home" });
  await settled(page);
  const NOTE = "a note made while the history was read";
  let note;
  // The list's first read is answered before the note is made, and handed over only after the
  // note has been drawn.
  const held = await holdFirstAnswer(page, "get_history_entries");
  await page.evaluate(() => (location.hash = "#/history"));
  await until("the history's first read", async () => held.asked);
  await held.answered;
  note = await post("test/history", { text: NOTE });
  const entry = page.locator(`#history-list [data-entry="${note.id}"]`);
  await entry.waitFor({ timeout: WAIT });
  held.release();
  await until("the held answer handed over", async () => held.handedOver);
  await ready(page, "history");
  await page.waitForTimeout(300);
  await held.stop();
  const listed = await entry.count();
  const count = await page.locator("#history-count").textContent();
  const all = await invoke("get_history_entries", { cursor: null, limit: 100 });
  await invoke("delete_history_entry", { id: note.id });
  assert(listed === 1, `the note made while the list was read is gone from it (the page counts ${count})`);
  assert(count === `${all.entries.length} transcript${all.entries.length === 1 ? "" : "s"}`, `the page counts ${count} of ${all.entries.length}`);
});

test("the keyboard reaches every section and shows where it is", async (t) => {
  const page = await open(t, { hash: "home" });
  await page.keyboard.press("Tab");
  const focused = await page.evaluate(() => {
    const a = document.activeElement;
    return { page: a?.getAttribute("data-page"), outline: a ? getComputedStyle(a).outlineStyle : "" };
  });
  assert(focused.page === "home", `first Tab lands on ${JSON.stringify(focused)}`);
  assert(focused.outline !== "none", "no visible focus");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await ready(page, "models");
});

test("the meetings page lists saved meetings as text and stores its settings", async (t) => {
  const dir = path.join(DATA, "Meetings");
  fs.mkdirSync(dir, { recursive: true });
  const page1 = path.join(dir, "2030-01-02_1000_budget.md");
  fs.writeFileSync(page1, `---\nkind: meeting-transcript\ntitle: "${EVIL.replaceAll('"', '\\"')}"\nstarted: 2030-01-02T10:00:00+00:00\nduration_min: 42.5\n---\n\nbody\n`);
  fs.writeFileSync(path.join(dir, "notes.md"), "# my own notes\n");
  const page = await open(t, { hash: "meetings" });
  const entry = page.locator("[data-meeting]").first();
  await entry.waitFor({ timeout: WAIT });
  assert((await entry.textContent()) === EVIL, `the title is not shown as written: ${await entry.textContent()}`);
  assert((await page.locator("[data-meeting]").count()) === 1, "a page that is not a meeting is listed");
  assert((await page.locator("#content img").count()) === 0, "a title made markup");
  await page.locator("#scribe-announce").click();
  await until("the announce setting in the file", () => settingsFile().settings?.scribe_announce_prompt === false);
  await page.locator("#scribe-keep").selectOption("-1");
  await until("the audio setting in the file", () => settingsFile().settings?.scribe_audio_keep_days === -1);
  await page.locator("#scribe-language").selectOption("auto");
  await until("the meeting language in the file", () => settingsFile().settings?.scribe_language === "auto");
  const tall = await page.evaluate(() => document.getElementById("content").scrollHeight);
  await page.setViewportSize({ width: 980, height: Math.max(680, Math.min(tall, 6000)) });
  await page.screenshot({ path: path.join(SHOTS, "meetings-filled.png") });
  await invoke("scribe_update_settings", { patch: { announce_prompt: true, audio_keep_days: 14, language: "" } });
  fs.rmSync(page1);
});

// The meeting pill as the core drives it: every phase drawn from a state event, its buttons
// reaching the real meeting commands.
const IDLE = {
  phase: "idle", recording_secs: 0, paused: false, marks: 0, mic_level: 0, loopback_level: 0, warning: null,
  stage: null, eta_secs: null, elapsed_secs: null, transcript: null, notes: null, lines: null, error: null,
  suggestion: null, announced: null, consent_card: false, consent_stopped: false, title: null, pack_enabled: true,
  speaker_count: null, speakers: null, people: null, audio_dir: null, speakers_on: false, speaker_chips: false,
  speakers_offer: false,
};

test("the meeting pill shows every phase and its buttons reach the core", async (t) => {
  const context = await browser.newContext({ viewport: { width: 392, height: 188 } });
  t.contexts.push(context);
  const page = await context.newPage();
  page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
  await page.goto(`${URL_}src/scribe/pill/index.html?token=${TOKEN}`);
  await page.waitForSelector(`body[data-ready="pill"]`, { timeout: WAIT });
  const idleShown = await page.evaluate(() => { const p = document.getElementById("pill"); return `${p.hidden} ${getComputedStyle(p).display} ${p.innerHTML.length}`; });
  assert(idleShown.startsWith("true none"), `an idle pill with no suggestion shows something: ${idleShown}`);
  const show = async (state, size, shot) => {
    await page.setViewportSize(size);
    await post("test/emit", { name: "scribe-state-event", payload: { ...IDLE, ...state } });
    await until(`the pill in ${state.phase}`, () => page.evaluate((p) => document.getElementById("pill").dataset.phase === p, state.phase));
    await page.screenshot({ path: path.join(SHOTS, `pill-${shot}.png`) });
  };
  await show({ phase: "recording", recording_secs: 754, title: "Weekly sync", consent_card: true }, { width: 392, height: 188 }, "consent");
  assert(await page.getByText("Let everyone know you're recording").isVisible(), "no reminder card");
  assert(await page.getByText("12:34").isVisible(), "no recorded time");
  await post("test/emit", { name: "scribe-levels", payload: [1000, 250] });
  await until("the level meters", () => page.evaluate(() => document.querySelector(".meter .mic").style.width === "100%"));
  await show({ phase: "recording", recording_secs: 61, warning: "loopback_unavailable" }, { width: 392, height: 112 }, "warning");
  // Still "recording", so the phase wait above does not prove this event was drawn yet.
  await page.getByText("Recording your microphone only").waitFor({ timeout: WAIT });
  await page.screenshot({ path: path.join(SHOTS, "pill-warning.png") });
  await post("test/emit", { name: "scribe-check-in", payload: { reason: "call-ended", auto_stop_at_ms: Date.now() + 120000 } });
  await page.getByText("Did the call end?").waitFor({ timeout: WAIT });
  await page.screenshot({ path: path.join(SHOTS, "pill-check-in.png") });
  // Nothing records in this core: keeping it is a plain success that closes the card.
  await page.getByRole("button", { name: "Keep recording" }).click();
  await page.getByText("Did the call end?").waitFor({ state: "detached", timeout: WAIT });
  await show({ phase: "transcribing", stage: "loopback", eta_secs: 42, elapsed_secs: 20, speaker_chips: true }, { width: 392, height: 112 }, "transcribing");
  const chipsPastEdge = await page.evaluate(() => {
    const pill = document.getElementById("pill").getBoundingClientRect();
    const chips = [...document.querySelectorAll(".row.chips .btn")];
    return `${chips.map((c) => c.textContent).join(" ")}: ${Math.round(chips[chips.length - 1].getBoundingClientRect().right - pill.right)}`;
  });
  assert(/^Auto 1 2 3 4 5 6 7 8: -\d+$/.test(chipsPastEdge), `the head-count chips do not all fit in the pill (${chipsPastEdge})`);
  await page.getByRole("button", { name: "3", exact: true }).click();
  await until("the head count in the core", async () => (await invoke("scribe_status")).speaker_count === 3);
  await show({ phase: "done", lines: 42, speakers: "done", people: 2, transcript: "/x.md", speakers_offer: false }, { width: 392, height: 112 }, "done");
  assert(await page.getByText("Transcript ready, 42 lines, 2 others.").isVisible(), "no outcome line");
  await show({ phase: "failed", error: EVIL }, { width: 392, height: 112 }, "failed");
  assert((await page.locator(".note.bad").textContent()) === EVIL, "the error is not shown as text");
  assert((await page.locator("img").count()) === 0, "the error made markup");
  await show({ phase: "failed", error: "meetings_no_pack" }, { width: 392, height: 112 }, "failed-code");
  await until("the refusal in words", async () => (await page.locator(".note.bad").textContent()) === "No model can transcribe meetings in this language.");
  await show({ phase: "done", consent_stopped: true }, { width: 392, height: 152 }, "consent-stopped");
  assert(await page.getByRole("button", { name: "Delete" }).isVisible(), "no Delete offered");
  await show({ phase: "idle", suggestion: "Zoom" }, { width: 392, height: 112 }, "suggestion");
  assert(await page.getByText("(Zoom)").isVisible(), "no suggestion");
  await page.getByRole("button", { name: "Not now" }).click();
  await invoke("scribe_set_speaker_count", { count: null });
});

// The read-aloud player as the core drives it: the sentence with its spoken word lit, every
// phase, the notices, and its buttons reaching the read commands.
const READ_IDLE = {
  playing: false, paused: false, synthesizing: false, index: -1, total: 0, sentence: null, speed: 1, voice: null,
  audio_stop_ms: -1, resume_pos_ms: 0, error_code: null, error_detail: null, sentence_ms: 0, position_ms: 0,
};

test("the read-aloud player draws every phase and its buttons reach the core", async (t) => {
  const context = await browser.newContext({ viewport: { width: 452, height: 240 } });
  t.contexts.push(context);
  const page = await context.newPage();
  page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
  await page.goto(`${URL_}src/read/bar/index.html?token=${TOKEN}`);
  await page.waitForSelector(`body[data-ready="read-bar"]`, { timeout: WAIT });
  const phase = () => page.evaluate(() => document.getElementById("player").dataset.phase);
  // Sends a state and waits for the phase it must show; the picture is kept.
  const show = async (state, want, shot) => {
    await post("test/emit", { name: "read-state-event", payload: { ...READ_IDLE, ...state } });
    await until(`the player ${want}`, async () => (await phase()) === want);
    if (shot) await page.screenshot({ path: path.join(SHOTS, `read-bar-${shot}.png`) });
  };
  const sentence = "The quick brown fox jumps over the lazy dog.";
  // Halfway through the sentence, a long one so the lit word stays put while the test looks.
  await show({ playing: true, index: 1, total: 4, sentence, sentence_ms: 600000, position_ms: 300000, voice: "natural:en-us-f-1" }, "playing", "playing");
  assert((await page.locator(".status").textContent()) === "Reading 2 of 4", "no sentence count");
  const lit = await page.locator(".word.lit").textContent();
  assert(lit === "fox" || lit === "jumps", `the word lit halfway is ${lit}`);
  assert(await page.getByRole("button", { name: "Pause", exact: true }).isVisible(), "no pause button while reading");

  await post("test/emit", { name: "read-follow-caption", payload: false });
  await until("the caption without a lit word", async () => (await page.locator(".word.lit").count()) === 0);
  await post("test/emit", { name: "read-follow-caption", payload: true });
  await post("test/emit", { name: "read-player-held", payload: true });
  await until("the held mark", () => page.evaluate(() => document.getElementById("player").dataset.held === "true"));

  await show({ paused: true, index: 2, total: 4, sentence: "Paused here.", sentence_ms: 2000, position_ms: 500 }, "paused", "paused");
  assert((await page.locator(".status").textContent()) === "Paused at 3 of 4", "no paused line");
  assert(await page.getByRole("button", { name: "Play", exact: true }).isVisible(), "no play button while paused");

  await show({ synthesizing: true, playing: true, index: 0, total: 2, sentence: "Rendering." }, "preparing", "preparing");

  await show({ total: 3, index: -1, error_code: "read_output_failed", error_detail: EVIL }, "error", "error");
  assert((await page.locator(".note.bad").textContent()) === EVIL, "the engine error is not shown as text");
  assert((await page.locator("img").count()) === 0, "the error made markup");

  await show({}, "idle", "");
  await post("test/emit", { name: "read-selection-empty", payload: "" });
  await page.getByText("Nothing is selected.").waitFor({ timeout: WAIT });
  await page.screenshot({ path: path.join(SHOTS, "read-bar-nothing-selected.png") });

  // Stop reaches the core: the page shows exactly what the command answers.
  let answer = null;
  try {
    await invoke("read_stop");
  } catch (e) {
    answer = String(e.message).replace(/^read_stop: /, "");
  }
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  if (answer === null) {
    await until("the stop to settle", async () => !(await page.getByRole("button", { name: "Stop", exact: true }).isDisabled()));
    assert((await page.locator(".note.bad").count()) === 0, "a working stop shows an error");
  } else {
    await until("the refusal shown", async () => (await page.locator(".note.bad").textContent()) === answer);
  }
});

test("the read-aloud page shows the voices, the download's progress and the player settings", async (t) => {
  await invoke("change_read_follow_caption_setting", { enabled: true });
  const page = await open(t, { hash: "read" });
  await until("the player settings", () => page.locator("#read-follow-caption").count());
  await page.locator("#read-follow-caption").click();
  await until("the caption setting stored", () => settingsFile().settings?.read_follow_caption === false);
  await page.locator("#read-follow-caption").click();
  await page.locator("#read-player-position").selectOption("near_mouse");
  await until("the position stored", () => settingsFile().settings?.read_player_position === "near_mouse");
  await page.locator("#read-reset-positions").click();
  await until("the position reset", () => settingsFile().settings?.read_player_position === "bottom_center");
  await until("the choice to follow the reset", async () => (await page.locator("#read-player-position").inputValue()) === "bottom_center");

  // A download in progress, as the core reports it.
  const total = 353746785;
  await post("test/emit", { name: "read-voice-download-progress", payload: { name: "natural", downloaded: Math.round(total * 0.4), total, finished: false, error: null } });
  await until("the download's progress", async () => Number(await page.locator("#read-download-progress").getAttribute("aria-valuenow")) > 39);
  assert(await page.getByRole("button", { name: "Cancel the download" }).isVisible(), "no cancel while downloading");
  // One unit of size on the page: the total as the hint gives it, in the same units.
  const sizes = await page.locator("#read-download-text").textContent();
  assert(sizes === "141 MB of 354 MB", `the download's sizes read "${sizes}"`);
  await page.setViewportSize({ width: 980, height: Math.max(680, await page.evaluate(() => document.getElementById("content").scrollHeight)) });
  await page.screenshot({ path: path.join(SHOTS, "read-downloading.png") });
  await post("test/emit", { name: "read-voice-download-progress", payload: { name: "natural", downloaded: 0, total: null, finished: true, error: EVIL } });
  await until("the failed download said", async () => (await page.getByText("The download did not finish:").count()) > 0);
  assert((await page.locator("img").count()) === 0, "the download error made markup");
  // Another server's address is said by its name, a file URL as the path it means.
  const far = "https://voices.example.org/org/natural/resolve/main/voices-v3.tar.gz?download=true";
  await post("test/emit", { name: "read-voice-download-progress", payload: { name: "natural", downloaded: 0, total: null, finished: true,
    error: `Download failed from ${far}: HTTP 404 (kept in file:///tmp/My%20Voices/part)` } });
  await until("the failure said", async () => (await page.getByText("HTTP 404").count()) > 0);
  const said = await page.getByText("HTTP 404").textContent();
  assert(said.includes("voices.example.org") && !said.includes("/resolve/") && said.includes("/tmp/My Voices/part") && !said.includes("%20"),
    `the failure reads "${said}"`);
  await page.screenshot({ path: path.join(SHOTS, "read-download-failed.png") });
});

test("the read-aloud voices are the last read's, whatever order the reads are answered in", async (t) => {
  const page = await open(t, { hash: "read" });
  await settled(page);
  const slot = page.locator("#read-voice-row");
  await until("the voices drawn", async () => (await slot.locator("select, .notice").count()) > 0);
  // What the page drew before, marked, so that the later read's drawing can be told from it.
  await slot.evaluate((el) => el.firstElementChild?.setAttribute("data-before", ""));
  const finished = () => post("test/emit", { name: "read-voice-download-progress",
    payload: { name: "natural", downloaded: 0, total: null, finished: true, error: null } });
  await earlierAnsweredLast(page, "read_list_voices", {
    fail: "the voices could not be listed",
    earlier: finished,
    later: finished,
    laterShown: async () => (await slot.locator("[data-before]").count()) === 0 && (await slot.locator("select, .notice").count()) > 0,
  });
  const shown = await slot.textContent();
  assert(!shown.includes("could not be listed"), `an earlier read's failure replaced the voices the later read drew: "${shown}"`);
});

// The recording overlay while the live preview runs: the settled words and the words still
// open to change, as "stream-text-event" carries them.
test("the overlay shows the live preview's text while streaming", async (t) => {
  const context = await browser.newContext({ viewport: { width: 420, height: 120 } });
  t.contexts.push(context);
  const page = await context.newPage();
  page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
  await page.goto(`${URL_}src/overlay/index.html?token=${TOKEN}`);
  const live = page.locator("#live");
  const snapshot = { committed: "The quick brown fox ", tentative: "jumps over" };
  // Sent again until the page, which has no ready mark of its own, has heard it.
  await until("the live text", async () => {
    await post("test/emit", { name: "show-overlay", payload: "streaming" });
    await post("test/emit", { name: "stream-text-event", payload: snapshot });
    return (await live.innerText()) === "The quick brown fox jumps over";
  });
  assert(await live.isVisible(), "the live text is not shown");
  assert((await live.locator(".tentative").textContent()) === "jumps over", "the open words are not set apart");
  const [settled, open] = await live.locator(".committed, .tentative").evaluateAll((els) => els.map((e) => getComputedStyle(e).color));
  assert(settled !== open, `the open words look like the settled ones (${settled})`);
  await page.screenshot({ path: path.join(SHOTS, "overlay-streaming.png") });
  await post("test/emit", { name: "stream-text-event", payload: { committed: EVIL, tentative: "" } });
  await until("the markup shown as text", async () => (await live.innerText()) === EVIL);
  assert((await page.locator("img").count()) === 0, "the live text made markup");
  // A payload that is not a snapshot leaves the text as it was.
  await post("test/emit", { name: "stream-text-event", payload: { text: "old field" } });
  await post("test/emit", { name: "show-overlay", payload: "transcribing" });
  await until("the live text cleared", async () => (await page.locator("#pill").getAttribute("data-state")) === "transcribing");
  assert((await live.innerText()) === "", "the live text outlives the stream");
});

// A dictation with a streaming model and the live look: after the stop the overlay says what
// the core is doing (the core reports it only as "stream-phase-event"), never "Listening…".
// Run by its own test, whose core selects the streaming model.
test("after a live dictation stops the overlay says it is working, not listening", async (t) => {
  const context = await browser.newContext({ viewport: { width: 420, height: 120 } });
  t.contexts.push(context);
  const page = await context.newPage();
  page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
  await page.goto(`${URL_}src/overlay/index.html?token=${TOKEN}`);
  // The model says it streams once it is loaded.
  await invoke("set_active_model", { modelId: "tiny-moonshine-streaming" });
  await until("the streaming model loaded", async () => {
    const st = await invoke("get_model_load_status");
    return st.is_loaded && st.current_model === "tiny-moonshine-streaming";
  }, 60000);
  // Every label the overlay shows, with its state, in order; a shot of the first working one.
  await page.evaluate(() => {
    const pill = document.getElementById("pill");
    const label = document.getElementById("label");
    window.__seen = [];
    new MutationObserver(() => {
      const last = window.__seen.at(-1);
      const now = { state: pill.dataset.state, label: label.textContent };
      if (!last || last.state !== now.state || last.label !== now.label) window.__seen.push(now);
    }).observe(pill, { attributes: true, childList: true, subtree: true, characterData: true });
  });
  const shot = page.waitForFunction(() => document.getElementById("pill").dataset.state === "working", null, { timeout: 60000 })
    .then(() => page.screenshot({ path: path.join(SHOTS, "overlay-working.png") }));
  const d = await post("test/dictate", { wav: env.BF_WAV });
  assert(d.id, `dictation failed: ${JSON.stringify(d)}`);
  await shot.catch(() => {});
  const seen = await page.evaluate(() => window.__seen);
  const shown = seen.filter((s) => s.state !== "hidden");
  const streamed = shown.findIndex((s) => s.state === "streaming");
  assert(streamed >= 0, `the dictation was not live: ${JSON.stringify(seen)}`);
  const after = shown.slice(streamed + 1);
  assert(after.some((s) => s.label === "Transcribing…"), `no transcribing after the stop: ${JSON.stringify(seen)}`);
  assert(shown.at(-1).label !== "Listening…", `the overlay still said "Listening…" at the end: ${JSON.stringify(seen)}`);
}, { group: "live" });

// A failed dictation leaves the overlay on its error notice: the heading and the reason the
// core gave, for a transcription that failed and for a recording that did not start.
test("the overlay's error notice says why the dictation failed", async (t) => {
  const cases = [
    { event: "transcription-error", payload: "No model selected: choose one on the Models page",
      title: "Not transcribed", reason: "No model selected: choose one on the Models page" },
    { event: "recording-error", payload: { error_type: "no_input_device", detail: "No input device found" },
      title: "The recording did not start", reason: "No microphone was found." },
    { event: "transcription-error", payload: EVIL, title: "Not transcribed", reason: EVIL },
  ];
  for (const theme of ["light", "dark"]) {
    const context = await browser.newContext({ colorScheme: theme, viewport: { width: 400, height: 120 } });
    t.contexts.push(context);
    const page = await context.newPage();
    page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
    await page.goto(`${URL_}src/overlay/index.html?token=${TOKEN}`);
    for (const c of cases) {
      // Sent again until the page, which has no ready mark of its own, has heard it.
      await until(`the notice for ${c.event}`, async () => {
        await post("test/emit", { name: c.event, payload: c.payload });
        await post("test/emit", { name: "show-overlay", payload: "error" });
        return (await page.locator("#label").innerText()) === c.title && (await page.locator("#live").innerText()) === c.reason;
      });
      assert(await page.locator("#live").isVisible(), `the reason is not shown for ${c.event}`);
      assert((await page.locator("img").count()) === 0, "the error text made markup");
      const box = await page.locator("#pill").boundingBox();
      assert(box && box.width > 300, "the notice is not the large panel");
    }
    // The reason stays within the panel; a second notice replaces the first.
    await post("test/emit", { name: "transcription-error", payload: "Recording contains no speech" });
    await until("the newer reason", async () => (await page.locator("#live").innerText()) === "Recording contains no speech");
    await page.screenshot({ path: path.join(SHOTS, `overlay-error-${theme}.png`) });
    await post("test/emit", { name: "show-overlay", payload: "recording" });
    await until("the notice gone", async () => (await page.locator("#live").innerText()) === "");
    assert((await page.locator("#label").innerText()) === "Listening…", "the next dictation still shows the error");
  }
});

// A setting the core changes itself is shown on the page that is open, without reopening it.
// The events a dictation sends when its text went nowhere or the history could not keep it, in
// the core's order: the history's outcome first, then the paste's, then the error look.
test("the overlay says when a paste failed and whether History kept the text", async (t) => {
  const cases = [
    { name: "pasted nowhere, kept", events: [["history-update-payload", { action: "added", entry: null }], ["paste-error", null]],
      title: "Not pasted", reason: "The text is kept in History." },
    { name: "pasted nowhere, not kept",
      events: [["history-error", "The dictation could not be kept in History: disk I/O error"], ["paste-error", null]],
      title: "Not pasted", reason: "The text could not be kept in History either." },
    { name: "pasted, not kept", events: [["history-error", "The dictation could not be kept in History: disk I/O error"]],
      title: "Not kept in History", reason: "The dictation could not be kept in History: disk I/O error" },
  ];
  for (const theme of ["light", "dark"]) {
    const context = await browser.newContext({ colorScheme: theme, viewport: { width: 400, height: 120 } });
    t.contexts.push(context);
    const page = await context.newPage();
    page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
    await page.goto(`${URL_}src/overlay/index.html?token=${TOKEN}`);
    for (const c of cases) {
      await until(`the notice for ${c.name}`, async () => {
        await post("test/emit", { name: "show-overlay", payload: "transcribing" });
        for (const [name, payload] of c.events) await post("test/emit", { name, payload });
        await post("test/emit", { name: "show-overlay", payload: "error" });
        return (await page.locator("#label").innerText()) === c.title && (await page.locator("#live").innerText()) === c.reason;
      });
      assert(await page.locator("#live").isVisible(), `the reason is not shown for ${c.name}`);
      if (c.name === "pasted nowhere, not kept") await page.screenshot({ path: path.join(SHOTS, `overlay-not-pasted-${theme}.png`) });
    }
  }
});

test("a microphone the core cleared shows as the system default on the open Settings page", async (t) => {
  const page = await open(t, { hash: "models" });
  const tiny = page.locator('[data-model="tiny-parakeet"]');
  if (await tiny.getByRole("button", { name: /^Use/ }).count()) await tiny.getByRole("button", { name: /^Use/ }).click();
  await tiny.locator(".badge", { hasText: "In use" }).waitFor({ timeout: WAIT });
  // Chosen earlier, and unplugged since.
  await invoke("set_selected_microphone", { deviceName: "Unplugged Microphone" });
  await go(page, "settings");
  await settled(page);
  assert((await page.inputValue("#microphone")) === "Unplugged Microphone", `the page shows ${await page.inputValue("#microphone")}`);
  const d = await post("test/dictate", { wav: env.BF_WAV });
  assert(d.id, `dictation failed: ${JSON.stringify(d)}`);
  assert(settingsFile().settings?.selected_microphone == null, "the core kept the unplugged microphone");
  await until("the default microphone shown", async () => (await page.inputValue("#microphone")) === "default");
});

// A binding the desktop shortcuts refuse (a lone right Ctrl) is reset by the switch to them; the
// row shows the keys now held, whether the switch was made on this page or elsewhere.
test("after a keyboard switch that resets a shortcut, the Shortcuts page shows its new keys", async (t) => {
  const was = await invoke("get_keyboard_implementation");
  const caps = (row) => row.locator("[data-binding] kbd").allTextContents();
  try {
    for (const where of ["on the page", "elsewhere"]) {
      // The main window sets the keyboard up as it opens.
      await open(t, { hash: "home" });
      await invoke("change_keyboard_implementation_setting", { implementation: "native_keys" });
      const set = await invoke("change_binding", { id: "transcribe_alt", binding: "ctrl_right" });
      assert(set.success, `the key listener refused a lone right Ctrl: ${set.error}`);
      const page = await open(t, { hash: "shortcuts" });
      await settled(page);
      const row = page.locator('.row:has([data-binding="transcribe_alt"])');
      assert((await caps(row)).join("+") === "Right Ctrl", `the row shows ${(await caps(row)).join("+")}`);
      if (where === "on the page") await page.selectOption("#keyboard-implementation", "global_shortcuts");
      else {
        const r = await invoke("change_keyboard_implementation_setting", { implementation: "global_shortcuts" });
        assert(r.reset_bindings.includes("transcribe_alt"), `the switch reset ${JSON.stringify(r.reset_bindings)}`);
      }
      // Unbound by default, it goes back to unbound rather than onto Transcribe's keys.
      const unset = row.locator(".kbd .muted");
      await until(`the reset keys shown (${where})`, async () => {
        const stored = settingsFile().settings?.bindings?.transcribe_alt?.current_binding;
        const shown = (await caps(row)).join("+");
        if (stored === "" && shown === "" && (await unset.innerText().catch(() => "")) === "Not set") return true;
        throw new Error(`stored ${JSON.stringify(stored)}, shown ${shown}`);
      });
      assert((await page.inputValue("#keyboard-implementation")) === "global_shortcuts", "the implementation shown is the old one");
      if (where === "elsewhere") await page.screenshot({ path: path.join(SHOTS, "shortcuts-after-reset.png") });
    }
  } finally {
    await invoke("change_keyboard_implementation_setting", { implementation: was }).catch(() => {});
  }
});

// Reading nothing reads nothing, and the page the user pressed on says why.
test("Read with an empty box, and the player's Play with nothing selected, say there is nothing to read", async (t) => {
  const answer = await invoke("read_speak_text", { text: "" }).catch((e) => e.message);
  assert(answer === "empty", `an empty read answers ${answer}`);
  for (const theme of ["light", "dark"]) {
    const page = await open(t, { theme, hash: "read" });
    await settled(page);
    await page.locator("#read-text").fill("");
    await page.locator("#read-speak").click();
    await until("the notice under the box", async () => /nothing to read/i.test(await page.locator("#read-said").innerText()));
    await page.screenshot({ path: path.join(SHOTS, `read-empty-${theme}.png`) });
    await page.locator("#read-text").fill("Something");
    assert((await page.locator("#read-said").innerText()) === "", "the notice outlives the text typed");
  }

  const context = await browser.newContext({ viewport: { width: 452, height: 240 } });
  t.contexts.push(context);
  const bar = await context.newPage();
  bar.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
  await bar.goto(`${URL_}src/read/bar/index.html?token=${TOKEN}`);
  await bar.waitForSelector(`body[data-ready="read-bar"]`, { timeout: WAIT });
  // Nothing has been read, so Play reads the selection: there is none on this desktop.
  assert((await invoke("read_status")).total === 0, "something was read before");
  assert(await invoke("read_speak_selection") === "empty", "the test desktop has a selection");
  await bar.getByRole("button", { name: "Play", exact: true }).click();
  await bar.getByText("Nothing is selected.").waitFor({ timeout: WAIT });
  await bar.screenshot({ path: path.join(SHOTS, "read-bar-play-nothing-selected.png") });
}, { group: "voice" });

// A theme fixed in Settings reaches the fix box and the Speakers window, at load and on change.
test("the fix box and the Speakers window follow a theme fixed in Settings", async (t) => {
  const was = (await invoke("get_app_settings")).theme;
  const background = (p) => p.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const dark = (rgb) => {
    const [r, g, b] = rgb.match(/\d+/g).map(Number);
    return r + g + b < 3 * 100;
  };
  try {
    for (const [win, url] of [["fix box", "src/vocab/fixbox/index.html"], ["Speakers", "src/scribe/speakers/index.html"]]) {
      await invoke("change_theme_setting", { theme: "dark" });
      const context = await browser.newContext({ colorScheme: "light", viewport: { width: 420, height: 260 } });
      t.contexts.push(context);
      const page = await context.newPage();
      page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
      await page.goto(`${URL_}${url}?token=${TOKEN}`);
      await until(`the ${win} dark on a light desktop`, async () => dark(await background(page)));
      await page.screenshot({ path: path.join(SHOTS, `theme-forced-dark-${win === "fix box" ? "fixbox" : "speakers"}.png`) });
      await invoke("change_theme_setting", { theme: "light" });
      await until(`the ${win} light once the setting says so`, async () => !dark(await background(page)));
    }
  } finally {
    await invoke("change_theme_setting", { theme: was ?? "system" });
  }
});

// The typing tools are the core's own list; a value it does not offer shows as its first.
test("the typing tool row offers what the core offers, and the script's hint says how it gets the text", async (t) => {
  const offered = await invoke("get_available_typing_tools");
  // A tool an older version offered, left in the file.
  await invoke("change_typing_tool_setting", { tool: "xdotool" });
  for (const theme of ["light", "dark"]) {
    const page = await open(t, { theme, hash: "settings" });
    await settled(page);
    const options = await page.locator("#typing-tool option").evaluateAll((os) => os.map((o) => o.value));
    assert(JSON.stringify(options) === JSON.stringify(offered), `offered ${JSON.stringify(options)}, the core ${JSON.stringify(offered)}`);
    assert((await page.inputValue("#typing-tool")) === offered[0], `shows ${await page.inputValue("#typing-tool")}`);
    assert(/as its one argument/.test(await page.locator(".row:has(#external-script) .hint").innerText()), "the script hint is wrong");
    await page.locator("#settings-delivery").screenshot({ path: path.join(SHOTS, `settings-delivery-${theme}.png`) });
  }
  await invoke("change_typing_tool_setting", { tool: "auto" });
});

test("a number field outside the core's limits shows what the core stored", async (t) => {
  const page = await open(t, { hash: "settings" });
  await settled(page);
  // Outside the core's limits: the field shows what the core stored.
  const cases = [
    { id: "#typing-wpm", typed: "200", key: "typing_wpm", want: 120 },
    { id: "#typing-wpm", typed: "5", key: "typing_wpm", want: 20 },
    { id: "#history-limit", typed: "25", key: "history_limit", want: 20 },
    { id: "#paste-delay", typed: "2500", key: "paste_delay_ms", want: 2500 },
    { id: "#paste-delay", typed: "20000", key: "paste_delay_ms", want: 10000 },
    { id: "#extra-buffer", typed: "4000", key: "extra_recording_buffer_ms", want: 4000 },
  ];
  for (const c of cases) {
    await page.fill(c.id, c.typed);
    await page.press(c.id, "Tab");
    await until(`${c.key} stored as ${c.want}`, () => settingsFile().settings?.[c.key] === c.want);
    await until(`${c.id} showing ${c.want}`, async () => (await page.inputValue(c.id)) === String(c.want));
    assert((await page.locator(`.row:has(${c.id}) .field-error`).count()) === 0, `${c.id} says it was refused`);
  }
  await go(page, "shortcuts");
  await settled(page);
  const [min, max] = await page.locator("#hold-threshold").evaluate((e) => [e.min, e.max]);
  assert(min === "0" && max === "10000", `the hold threshold's limits are ${min}..${max}`);
  await page.fill("#hold-threshold", "20");
  await page.press("#hold-threshold", "Tab");
  await until("the short hold stored", () => settingsFile().settings?.hold_threshold_ms === 20);
  await invoke("change_hold_threshold_ms_setting", { ms: 300 });
});

// The tray's "Check for Updates..." and trigger_update_check send "check-for-updates": About
// opens and runs the check where it is seen; its outcome is said in words.
test("the update check the tray asks for runs on About, and the install is claimed only when done", async (t) => {
  for (const theme of ["light", "dark"]) {
    const page = await open(t, { theme, hash: "home" });
    await post("test/emit", { name: "check-for-updates", payload: null });
    await ready(page, "about");
    const result = page.locator("#update-result");
    await until("the check's outcome", async () => {
      const text = (await result.innerText()).trim();
      return text && !text.startsWith("Checking") ? text : null;
    });
    assert(await result.locator(".notice.error").count() === 1, `the failed check is not shown as one: ${await result.innerText()}`);
    assert(!/\d+\.\d+\.\d+\.\d+|https?:|curl/i.test(await result.innerText()), `the failure is not in words: ${await result.innerText()}`);
    assert((await page.locator("#about-edition").textContent()) === "Direct", "no edition");
    assert(await page.locator(".row:has(#about-edition) .hint").count() === 1, "the edition is not explained");
    await page.screenshot({ path: path.join(SHOTS, `about-update-check-${theme}.png`) });
  }
  // The download's end comes before the signature check and the install.
  const page = await open(t, { hash: "about" });
  const result = page.locator("#update-result");
  await until("the progress shown", async () => {
    await post("test/emit", { name: "update-progress", payload: { downloaded: 500, total: 1000, finished: false } });
    return (await result.innerText()).includes("50%");
  });
  await post("test/emit", { name: "update-progress", payload: { downloaded: 0, total: null, finished: true } });
  await until("the end of the download said", async () => (await result.innerText()).includes("signature"));
  assert(!/installed/i.test(await result.innerText()), `installed claimed before the install: ${await result.innerText()}`);
});

// The contrast of a text with what is behind it (WCAG's relative luminance).
async function lowContrast(page) {
  return page.evaluate(() => {
    const rgba = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const ch = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
    };
    const behind = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = rgba(getComputedStyle(e).backgroundColor);
        if (c.length >= 3 && (c.length === 3 || c[3] > 0.5)) return c.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const out = [];
    for (const el of document.querySelectorAll("body *")) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own || el.closest("[disabled], [hidden], .sr-only, option") || !el.getClientRects().length) continue;
      const st = getComputedStyle(el);
      if (st.visibility === "hidden" || Number(st.opacity) === 0) continue;
      const [a, b] = [lum(rgba(st.color)), lum(behind(el))];
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < 4.5) out.push(`${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 30)}" ${ratio.toFixed(2)}:1`);
    }
    return out;
  });
}

test("every text, toasts included, stands at least 4.5:1 from its background in both themes", async (t) => {
  for (const theme of ["light", "dark"]) {
    const page = await open(t, { theme });
    for (const id of PAGES) {
      await go(page, id);
      // The page's own toasts, drawn by its stylesheet.
      await page.evaluate(() => {
        const box = document.createElement("div");
        box.className = "toasts";
        for (const kind of ["info", "error"]) {
          const t = document.createElement("div");
          t.className = `toast ${kind}`;
          t.textContent = `A ${kind} toast`;
          box.appendChild(t);
        }
        document.body.appendChild(box);
      });
      const low = await lowContrast(page);
      if (id === "home") await page.screenshot({ path: path.join(SHOTS, `toasts-${theme}.png`) });
      assert(low.length === 0, `${id} in ${theme}: ${low.join("; ")}`);
      await page.evaluate(() => document.querySelector(".toasts")?.remove());
    }
  }
});

test("counts, durations and sizes read as a person would write them", async (t) => {
  const { entries } = await invoke("get_history_entries", { cursor: null, limit: 100 });
  for (const e of entries) await invoke("delete_history_entry", { id: e.id });
  const { id } = await post("test/history", { text: "one note" });
  const dir = path.join(DATA, "Meetings");
  fs.mkdirSync(dir, { recursive: true });
  const short = path.join(dir, "2030-01-03_0900_standup.md");
  fs.writeFileSync(short, "---\nkind: meeting-transcript\ntitle: \"Stand-up\"\nstarted: 2030-01-03T09:00:00+00:00\nduration_min: 0.6\n---\n\nbody\n");
  const page = await open(t, { hash: "stats" });
  const counts = () => page.locator("#storage .stat").evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim()));
  await until("the storage counts of now", async () => (await counts()).includes("1 transcript") || null, WAIT)
    .catch(async (e) => { throw new Error(`${e.message}: the storage counts read ${JSON.stringify(await counts())}`); });
  const streak = await page.locator("#usage-streak").textContent();
  assert(!/\b1 days\b|\b0 day\b/.test(streak), `the streak reads "${streak}"`);
  await go(page, "history");
  await page.getByText("1 transcript", { exact: true }).waitFor({ timeout: WAIT });
  await go(page, "meetings");
  const meta = page.locator(".entry", { has: page.locator("[data-meeting]", { hasText: "Stand-up" }) }).locator("[data-duration]");
  await meta.waitFor({ timeout: WAIT });
  assert((await meta.textContent()) === "36 s", `a 36 s meeting reads "${await meta.textContent()}"`);
  fs.rmSync(short);
  await invoke("delete_history_entry", { id });
});

test("the catalog offers a download only where one can work, says why once, and tells its rows apart", async (t) => {
  const page = await open(t, { hash: "models" });
  const can = new Set(await invoke("get_downloadable_models"));
  assert(can.has("dictation-en-1"), `the verified pack is not downloadable: ${[...can]}`);
  const rows = await page.locator("#catalog-models [data-model]").evaluateAll((els) => els.map((e) => ({
    id: e.dataset.model, text: e.innerText.replace(/\s+/g, " ").trim(),
    download: [...e.querySelectorAll("button")].some((b) => /^Download/.test(b.getAttribute("aria-label") ?? b.textContent)),
  })));
  assert(rows.some((r) => !can.has(r.id)),
    `the fixture's catalog changed: ${JSON.stringify(rows)} ${JSON.stringify((await invoke("get_available_models")).map((m) => [m.id, m.name, m.is_downloaded]))}`);
  for (const r of rows) assert(r.download === can.has(r.id), `${r.id}: a Download button ${r.download ? "that cannot work" : "is missing"}`);
  const notes = await page.locator("#catalog-note .notice").allTextContents();
  assert(notes.length === 1 && /cannot (be )?download/.test(notes[0]) && /checksum/.test(notes[0]), `the reason is not said once: ${JSON.stringify(notes)}`);
  assert(new Set(rows.map((r) => r.text)).size === rows.length, `two rows read alike: ${JSON.stringify(rows.map((r) => r.text))}`);
  for (const r of rows) {
    assert(/\d+(\.\d+)? (billion|million) parameters/.test(r.text), `${r.id} does not give its size in parameters: ${r.text}`);
    assert(/\b\d+-bit weights/.test(r.text), `${r.id} does not give its weights: ${r.text}`);
  }
  assert(!/dictation-en-1|brookfen\/|\.gguf/.test(await page.locator("#content").innerText()), "an internal id or file name is shown");
  // The models folder by name, and a way to open it.
  assert((await page.locator("#models-dir").textContent()) === path.join(DATA, "packs"), "the models folder is not named");
  await page.locator("#open-models-folder").click();
  await until("the open settled", async () => !(await page.locator("#open-models-folder").isDisabled()));
  assert((await page.locator(".toast.error").count()) === 0, `opening the folder failed: ${await page.locator(".toast.error").allTextContents()}`);
  // A model file picked in the desktop's chooser is copied in and listed as installed.
  const outside = path.join(DATA, "..", "elsewhere");
  fs.mkdirSync(outside, { recursive: true });
  const mine = path.join(outside, "my-own-small.gguf");
  fs.copyFileSync(path.join(DATA, "packs", "tiny-parakeet.gguf"), mine);
  await post("test/dialog", { answers: [mine] });
  await page.locator("#add-model-file").click();
  await until("the added model listed", async () => (await page.locator("#installed-models .model", { hasText: "Added by you" }).count()) === 2);
  assert(fs.existsSync(path.join(DATA, "packs", "my-own-small.gguf")), "the file is not in the models folder");
  assert(fs.existsSync(mine), "the picked file was moved, not copied");
  // The same file again is refused, the one there kept.
  await post("test/dialog", { answers: [mine] });
  await page.locator("#add-model-file").click();
  await page.locator(".toast.error", { hasText: "already in the models folder" }).waitFor({ timeout: WAIT });
  // A cancelled chooser changes nothing.
  await post("test/dialog", { answers: [null] });
  await page.locator("#add-model-file").click();
  await until("the cancel settled", async () => !(await page.locator("#add-model-file").isDisabled()));
  const added = (await invoke("get_available_models")).find((m) => m.filename === "my-own-small.gguf");
  assert(added, "the added model is not in the registry");
  // One word for one thing: the page speaks of models, never of packs.
  // The folder's own name aside.
  const pack = /.{0,40}\bpacks?\b.{0,40}/i.exec((await page.locator("#content").innerText()).replaceAll(path.join(DATA, "packs"), ""));
  assert(!pack, `the page calls a model a pack: "${pack}"`);
  await page.setViewportSize({ width: 980, height: Math.max(680, Math.min(await page.evaluate(() => document.getElementById("content").scrollHeight), 6000)) });
  await page.screenshot({ path: path.join(SHOTS, "models-catalog.png") });
  await invoke("delete_model", { modelId: added.id });
});

test("a download that fails elsewhere is said once, by the model's name", async (t) => {
  const page = await open(t, { hash: "models" });
  // The name the row gives it.
  const name = (await page.locator('[data-model="dictation-en-1"] .name').textContent()).trim();
  await post("test/emit", { name: "model-download-failed", payload: { model_id: "dictation-en-1", error: "Download failed from 1 source(s): transfer stalled" } });
  const said = await until("the failure said", async () => (await page.locator(".toast.error").allTextContents())[0]);
  assert(said.startsWith(`${name} was not downloaded: `) && !said.includes("dictation-en-1"), `the failure reads "${said}"`);
  assert((await page.locator(".toast.error").count()) === 1, "said more than once");
});

test("a failed dictation or recording is said on the open page, in words", async (t) => {
  const page = await open(t, { hash: "home" });
  const cases = [
    [{ name: "transcription-error", payload: "Failed to load model: Model not found: " }, /^The dictation was not transcribed: /],
    [{ name: "recording-error", payload: { error_type: "no_input_device", detail: "no input device found" } }, /no microphone was found/],
    [{ name: "recording-error", payload: { error_type: "unknown", detail: "Failed to start recorder: Recorder is not open" } }, /^The recording did not start: /],
    [{ name: "paste-error", payload: null }, /could not be pasted/],
  ];
  for (const [event, want] of cases) {
    await page.evaluate(() => document.querySelector(".toasts")?.replaceChildren());
    await post("test/emit", event);
    const shown = await until(`${event.name} shown`, async () => (await page.locator(".toast.error").allTextContents())[0]);
    assert(want.test(shown), `${event.name} reads "${shown}"`);
    assert((await page.locator(".toast.error").count()) === 1, `${event.name} is said more than once`);
  }
});

test("the screen-sharing switches say they cannot work on this desktop and keep the setting", async (t) => {
  for (const theme of ["light", "dark"]) {
  const page = await open(t, { theme, hash: "meetings" });
  const s = await invoke("get_app_settings");
  for (const [hash, id, stored] of [["meetings", "#scribe-hide", !!s.scribe_hide_from_capture], ["read", "#read-hide-from-capture", s.read_hide_from_capture === true]]) {
    await go(page, hash);
    const sw = page.locator(id);
    await sw.waitFor({ timeout: WAIT });
    assert(await sw.isDisabled(), `${id} can be switched though it does nothing here`);
    assert((await sw.isChecked()) === stored, `${id} does not show the stored choice`);
    const hint = await page.locator(`.row:has(${id}) .hint`).textContent();
    assert(/not available on this desktop/i.test(hint) && /X11 and Wayland/.test(hint), `${id} gives no reason: ${hint}`);
    await sw.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SHOTS, `capture-switch-${hash}-${theme}.png`) });
  }
  const after = await invoke("get_app_settings");
  assert(after.scribe_hide_from_capture === s.scribe_hide_from_capture && after.read_hide_from_capture === s.read_hide_from_capture, "the setting changed");
  }
});

test("the meeting recorder's refusals are said in words, not codes", async (t) => {
  const page = await open(t, { hash: "meetings" });
  await page.getByRole("button", { name: "Start recording" }).click();
  const said = await until("the start's outcome", async () =>
    (await page.locator(".toast.error").allTextContents())[0] ?? ((await invoke("scribe_status")).phase !== "idle" ? "started" : null));
  if (said === "started") await invoke("scribe_cancel");
  assert(!/meetings_[a-z_]+/.test(said), `a code is shown: "${said}"`);
});

test("the shortcuts' Reset buttons name keys as the keyboard shows them", async (t) => {
  const page = await open(t, { hash: "shortcuts" });
  const labels = await page.locator('button[aria-label^="Reset"]').evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
  assert(labels.length > 0, "no Reset buttons");
  for (const l of labels) assert(!/_|\b(ctrl|option|command|shift|alt|space)\b/.test(l), `a raw key code in "${l}"`);
});

async function shellSeen() {
  const r = await fetch(`${URL_}__bf__/test/shell`, { headers: { "X-BF-Token": TOKEN } });
  if (!r.ok) throw new Error(`test/shell: HTTP ${r.status}`);
  return r.json();
}

test("the storage card polls the live use while shown, opens its folders, and offers only the removals the core makes", async (t) => {
  // A meeting's audio on disk, so the meetings line has something the card could offer to remove.
  const meeting = path.join(DATA, "meeting-audio", "2030-01-03 0900 storage");
  fs.mkdirSync(meeting, { recursive: true });
  fs.writeFileSync(path.join(meeting, "mic.raw"), Buffer.alloc(4096));
  const page = await open(t);
  let polls = 0;
  page.on("request", (r) => {
    if (r.url().includes("/__bf__/invoke") && /"name":"resources_live_usage"/.test(r.postData() ?? "")) polls++;
  });
  await go(page, "stats");
  await until("the live use polled again and again", () => polls >= 3, 60000);
  assert(/^\d+(\.\d)? (B|kB|MB|GB)$/.test(await page.locator("#live-memory").textContent()), `memory: ${await page.locator("#live-memory").textContent()}`);
  await until("the processor share", async () => /%/.test(await page.locator("#live-cpu").textContent()));

  // The measured report, then each line as the core clears it.
  await until("a measured report", async () => (await page.locator('[data-category="packs"]').count()) === 1);
  const report = await invoke("resources_storage", { refresh: false });
  const size = (c) => report.categories.find((x) => x.category === c).bytes;
  assert(size("packs") > 0 && size("meetings") > 0, `the fixture has no packs or meetings on disk: ${JSON.stringify(report.categories)}`);
  for (const c of ["packs", "voices", "meetings", "recordings", "history", "words", "logs", "cache"]) {
    const offered = await page.locator(`[data-category="${c}"]`).getByRole("button", { name: /^Remove/ }).count();
    const clearedHere = !["packs", "voices", "meetings"].includes(c) && size(c) > 0;
    assert(offered === (clearedHere ? 1 : 0), `${c}: ${offered} Remove buttons, ${size(c)} bytes`);
    if (!clearedHere) continue;
    // The core clears it; the question says what goes. Asked and kept, so nothing is removed here.
    await page.locator(`[data-category="${c}"]`).getByRole("button", { name: /^Remove/ }).click();
    const q = await page.locator(`[data-category="${c}"] .confirm .muted`).textContent();
    if (c === "history") {
      const n = report.history_entries;
      assert(q === `Clear your whole history (${n.toLocaleString()} ${n === 1 ? "dictation" : "dictations"})?`, `history asks: ${q}`);
    }
    await page.locator(`[data-category="${c}"]`).getByRole("button", { name: "Keep", exact: true }).click();
  }
  for (const c of ["packs", "voices", "meetings"]) {
    const said = await invoke("resources_remove", { category: c }).then(() => "removed", (e) => e.message);
    assert(/removed item by item/.test(said), `the core clears ${c} here after all: ${said}`);
  }

  // The two folders the card opens.
  await page.locator("#open-meetings-folder").click();
  await until("the meetings folder opened", async () => (await shellSeen()).opened.includes(path.join(DATA, "meeting-audio")));
  if (report.keep_path) {
    await page.locator("#open-keep-folder").click();
    await until("the keep folder opened", async () => (await shellSeen()).opened.includes(report.keep_path));
  }

  // Removing everything says what it does; the recordings only after a second question.
  const everything = page.locator("#remove-everything");
  const question = () => everything.locator("[data-question]").textContent();
  await page.locator("#include-recordings").check();
  await everything.getByRole("button", { name: "Remove everything" }).click();
  assert(await question() === "Forget every custom word and learned fix (the kept copy included) and put every setting back to its default? "
    + "Your history, models, voices, meetings, logs and statistics stay.", `remove everything asks: ${await question()}`);
  await everything.getByRole("button", { name: "Confirm: Remove everything" }).click();
  assert(await question() === "And delete the recording of every dictation? The transcripts stay in History.", `the second question: ${await question()}`);
  const tall = await page.evaluate(() => document.getElementById("content").scrollHeight);
  await page.setViewportSize({ width: 980, height: Math.max(680, Math.min(tall, 6000)) });
  for (const theme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: theme });
    await page.screenshot({ path: path.join(SHOTS, `stats-storage-${theme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 980, height: 680 });
  await everything.getByRole("button", { name: "Keep", exact: true }).click();
  await everything.getByRole("button", { name: "Remove everything" }).waitFor({ timeout: WAIT });
  fs.rmSync(meeting, { recursive: true, force: true });
});

test("a kept meeting opens in the Speakers window, the language is picked, and typed text outlives other edits", async (t) => {
  const dest = path.join(DATA, "Meetings");
  const kept = path.join(DATA, "meeting-audio", "2030-02-01 0900 kept");
  const outside = path.join(DATA, "elsewhere", "2030-02-02 0900 outside");
  for (const d of [dest, kept, outside]) fs.mkdirSync(d, { recursive: true });
  for (const d of [kept, outside]) fs.writeFileSync(path.join(d, "segments.json"), "{}");
  const page = (title, started, audio) => `---\nkind: meeting-transcript\ntitle: "${title}"\nstarted: ${started}\nduration_min: 3\naudio: "${audio}"\n---\n\nbody\n`;
  const pages = [
    [path.join(dest, "2030-02-01 0900 kept.md"), page("Kept audio", "2030-02-01T09:00:00+00:00", kept)],
    // A page naming a folder outside the meeting audio is not opened there.
    [path.join(dest, "2030-02-02 0900 outside.md"), page("Audio elsewhere", "2030-02-02T09:00:00+00:00", outside)],
    // A page whose audio is gone.
    [path.join(dest, "2030-02-03 0900 gone.md"), page("Audio gone", "2030-02-03T09:00:00+00:00", path.join(DATA, "meeting-audio", "gone"))],
  ];
  for (const [p, text] of pages) fs.writeFileSync(p, text);
  const p = await open(t, { hash: "meetings" });
  const entry = (title) => p.locator("#meetings-list .entry", { has: p.locator("[data-meeting]", { hasText: title }) });
  await entry("Kept audio").waitFor({ timeout: WAIT });
  const openedBefore = (await shellSeen()).opened.length;
  for (const [title, speakers] of [["Kept audio", true], ["Audio elsewhere", false], ["Audio gone", false]]) {
    const e = entry(title);
    assert((await e.getByRole("button", { name: /^Open .* in the Speakers window$/ }).count()) === (speakers ? 1 : 0), `${title}: the Speakers window offered wrongly`);
    assert((await e.getByRole("button", { name: "Open transcript" }).count()) === (speakers ? 0 : 1), `${title}: no way to its transcript`);
  }
  await entry("Kept audio").getByRole("button", { name: /in the Speakers window$/ }).click();
  await until("the Speakers window shown", async () => (await shellSeen()).windows.some((w) => w.label === "scribe_speakers" && w.visible));
  assert((await shellSeen()).opened.length === openedBefore, "the meeting was handed to another program");
  assert((await p.locator(".toast.error").count()) === 0, `opening failed: ${await p.locator(".toast.error").allTextContents()}`);

  // The language spoken is one of the meeting languages, not a typed code.
  const picker = p.locator("#scribe-language");
  assert(await picker.evaluate((el) => el.tagName) === "SELECT", "the language is still a typed field");
  const offered = await picker.locator("option").evaluateAll((os) => os.map((o) => o.value));
  const models = await invoke("get_available_models");
  const known = new Set(models.filter((m) => m.meeting_capable).flatMap((m) => m.supported_languages));
  assert(offered[0] === "" && offered[1] === "auto", `the first choices: ${offered.slice(0, 2)}`);
  for (const v of offered.slice(2)) assert(known.has(v), `${v} is offered but no meeting model knows it`);
  assert(offered.length === 2 + known.size, `offered ${offered.length - 2} languages of ${known.size}`);
  await picker.selectOption("auto");
  await until("the language stored", () => settingsFile().settings?.scribe_language === "auto");

  // A title being typed stays when another setting changes and the recorder is drawn again.
  const title = p.locator("#meeting-title");
  await title.fill("Budget review");
  await p.locator("#meeting-phase").evaluate((el) => (el.dataset.before = "1"));
  const announce = p.locator("#scribe-announce");
  const was = await announce.isChecked();
  await announce.click();
  await until("the setting stored", () => settingsFile().settings?.scribe_announce_prompt === !was);
  await until("the recorder drawn again", async () => (await p.locator("#meeting-phase[data-before]").count()) === 0);
  assert((await title.inputValue()) === "Budget review", `the typed title became "${await title.inputValue()}"`);
  const tall = await p.evaluate(() => document.getElementById("content").scrollHeight);
  await p.setViewportSize({ width: 980, height: Math.max(680, Math.min(tall, 6000)) });
  for (const theme of ["light", "dark"]) {
    await p.emulateMedia({ colorScheme: theme });
    await p.screenshot({ path: path.join(SHOTS, `meetings-open-${theme}.png`) });
  }
  await p.emulateMedia({ colorScheme: "light" });
  await p.setViewportSize({ width: 980, height: 680 });

  // The text to read aloud is there again after a visit to another page.
  await go(p, "read");
  await p.locator("#read-text").fill("Read this back to me later.");
  await go(p, "home");
  await go(p, "read");
  assert((await p.locator("#read-text").inputValue()) === "Read this back to me later.", "the text to read was lost");

  await invoke("scribe_update_settings", { patch: { announce_prompt: was, language: "" } });
  for (const [file] of pages) fs.rmSync(file);
  for (const d of [kept, path.dirname(outside)]) fs.rmSync(d, { recursive: true, force: true });
});

// The fix box at the size its window opens with, in every mode and both themes: the heading,
// the words and both buttons fit, nothing cut off.
test("the fix box fits its window in every mode and both themes", async (t) => {
  for (const theme of ["light", "dark"]) {
    const context = await browser.newContext({ colorScheme: theme, viewport: { width: 440, height: 252 } });
    t.contexts.push(context);
    const page = await context.newPage();
    page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
    await page.goto(`${URL_}src/vocab/fixbox/index.html?token=${TOKEN}`);
    await page.waitForLoadState("load");
    const cases = [
      ["selection", "Brook fen", "Fix the selected words"],
      ["last", "The quarterly numbers look better than we feared, said the cheif financial officer at the meeting.", "Fix your last dictation"],
      ["nothing", "", "Nothing to fix yet"],
    ];
    for (const [mode, text, heading] of cases) {
      await until(`the fix box in ${mode}`, async () => {
        await post("test/emit", { name: "fix-box-show", payload: { mode, text } });
        return page.evaluate((m) => document.getElementById("box").dataset.mode === m, mode);
      });
      await page.screenshot({ path: path.join(SHOTS, `fixbox-${mode}-${theme}.png`) });
      assert((await page.locator("#heading").textContent()).startsWith(heading), `${mode}: the heading reads "${await page.locator("#heading").textContent()}"`);
      const out = await page.evaluate(overflowing);
      const below = await page.evaluate(() => [...document.querySelectorAll("#box > *")]
        .filter((e) => e.getBoundingClientRect().height && e.getBoundingClientRect().bottom > innerHeight + 1)
        .map((e) => `${e.id || e.tagName} ends at ${Math.round(e.getBoundingClientRect().bottom)} px`));
      assert(out.length === 0 && below.length === 0, `${mode} in ${theme}: ${[...out, ...below].join(" | ")}`);
      // With nothing to fix, nothing speaks of typing or saving a fix.
      const shown = (await page.locator("#box").innerText()).replace(/\s+/g, " ");
      if (mode === "nothing") assert(!/Enter saves|\bFix\b$|Cancel/.test(shown) && /Close/.test(shown), `nothing to fix, yet the box reads "${shown}"`);
      else assert(await page.locator("#save").isVisible() && /Enter saves the fix/.test(shown), `${mode}: the box reads "${shown}"`);
    }
  }
});

// Every row of the build's catalog reads apart from the others, in words (no internal id), so
// that a user can tell which model a row offers.
test("the rows of the build's own catalog read apart", async (t) => {
  const page = await open(t, { hash: "models" });
  const models = await invoke("get_available_models");
  assert(models.length >= 50, `the build's catalog is not loaded: ${models.length} models`);
  await page.locator("#catalog-models [data-model]").first().waitFor({ timeout: WAIT });
  const rows = await page.locator("#catalog-models [data-model]").evaluateAll((els) => els.map((e) => ({
    id: e.dataset.model, title: e.querySelector(".name").textContent.trim(), text: e.innerText.replace(/\s+/g, " ").trim(),
  })));
  assert(rows.length === models.length, `${rows.length} rows for ${models.length} models`);
  const byText = new Map();
  for (const r of rows) byText.set(r.text, [...(byText.get(r.text) ?? []), r.id]);
  const alike = [...byText].filter(([, ids]) => ids.length > 1);
  assert(alike.length === 0, `rows read alike: ${JSON.stringify(alike)}`);
  for (const r of rows) assert(!/dictation-|brookfen|\.gguf|\bgguf\b|\bggml\b/i.test(r.text), `${r.id} shows an internal name: ${r.text}`);
  // Each row is led by the model's own name, not by its languages alone.
  const labels = new Map(models.map((m) => [m.id, m.name]));
  for (const r of rows) assert(r.title !== labels.get(r.id), `${r.id} is named only by its languages: ${r.title}`);
  const tall = await page.evaluate(() => document.getElementById("content").scrollHeight);
  await page.setViewportSize({ width: 980, height: Math.max(680, Math.min(tall, 16000)) });
  await page.screenshot({ path: path.join(SHOTS, "models-embedded-catalog.png") });
  // The longest names and facts still fit the window at its smallest.
  await page.setViewportSize(WINDOW_SIZES.min);
  const out = await page.evaluate(overflowing);
  assert(out.length === 0, `at the smallest size: ${out.join(" | ")}`);
}, { embedded: true });

let failed = 0;
for (const { name, fn } of tests) {
  if (env.BF_ONLY && !name.includes(env.BF_ONLY)) continue;
  const t = { problems: [], contexts: [] };
  try {
    await fn(t);
    if (t.problems.length) throw new Error(t.problems.join("\n"));
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    for (const [i, c] of t.contexts.entries())
      for (const p of c.pages()) await p.screenshot({ path: path.join(SHOTS, `failed-${tests.indexOf(tests.find((x) => x.name === name))}-${i}.png`) }).catch(() => {});
    console.log(`FAIL ${name}\n     ${String(e.stack ?? e).split("\n").join("\n     ")}`);
    if (t.problems.length) console.log(`     ${t.problems.join("\n     ")}`);
  } finally {
    for (const c of t.contexts) await c.close();
  }
}
await browser.close();
process.exit(failed ? 1 : 0);
