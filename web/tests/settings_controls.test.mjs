// Browser tests of the Settings page's language and translation card and of the rows for the
// voice detector, input channel, the microphone for a closed lid, keeping the microphone open, the wait after a paste and the
// graphics device: each control is set as a person sets it, and the core is asked what it
// stored. Started by tests/pages/settings_controls_browser_test.cpp, whose hub lets the
// translation pack out as "hub_allow" says once told its size ("hub_serve"), and otherwise
// holds a request until "hub_release" and then refuses it.
//
// Environment: BF_URL, BF_TOKEN (the bridge), BF_SHOTS (where the screenshots go).
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";

const env = process.env;
const URL_ = env.BF_URL;
const TOKEN = env.BF_TOKEN;
const SHOTS = env.BF_SHOTS;
const WAIT = 30000;

const chromiumPath = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find((p) => fs.existsSync(p));
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
});

async function open(t, theme = "light") {
  const context = await browser.newContext({ colorScheme: theme, viewport: { width: 980, height: 680 } });
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") t.problems.push(`console error: ${m.text()}`);
  });
  page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
  t.contexts.push(context);
  await page.goto(`${URL_}?token=${TOKEN}#/settings`);
  await page.waitForSelector('body[data-ready="settings"]', { timeout: WAIT });
  await page.waitForFunction(() => !document.querySelector('#content [aria-busy="true"]'), null, { timeout: WAIT });
  return page;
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

const stored = async (key) => (await invoke("get_app_settings"))[key];

// Waits until the core holds `want` for `key`, and says what it holds when it does not.
async function storedAs(key, want) {
  let last;
  await until(`${key} stored as ${JSON.stringify(want)}`, async () => {
    last = await stored(key);
    return JSON.stringify(last) === JSON.stringify(want);
  }).catch((e) => {
    throw new Error(`${e.message}; the core holds ${JSON.stringify(last)}`);
  });
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("each new control stores its setting in the core, and the page opens with the stored value", async (t) => {
  const page = await open(t);
  const before = await invoke("get_app_settings");
  const models = (await invoke("translator_status")).models;
  assert(models.length > 0, "the translator offers no model");
  // Values that differ from a fresh record's, so a control that stores nothing is caught.
  const choices = [
    ["#output-language", "output_language", "spoken"],
    ["#alt-input-language", "alt_input_language", "fr"],
    ["#alt-output-language", "alt_output_language", "en"],
    ["#translation-speaker", "translation_speaker", "female"],
    ["#translator-model", "translator_model", models[models.length - 1].id],
    ["#vad-backend", "vad_backend", before.vad_backend === "earshot" ? "silero" : "earshot"],
    ["#input-channel", "selected_channel", "0", 0],
  ];
  for (const [sel, key, value, want] of choices) {
    assert(JSON.stringify(before[key]) !== JSON.stringify(want ?? value), `${key} already holds ${value}`);
    await page.locator(sel).selectOption(value);
    await storedAs(key, want ?? value);
    const error = await page.locator(`.row:has(${sel}) .field-error`).count();
    assert(error === 0, `${sel}: ${await page.locator(`.row:has(${sel}) .field-error`).allTextContents()}`);
  }
  // Back to all channels: the setting is emptied, not set to a channel.
  await page.locator("#input-channel").selectOption("all");
  await storedAs("selected_channel", null);
  // This machine has a battery: the microphone for a closed lid is offered, and "the same"
  // empties it again.
  const lid = page.locator("#lid-microphone");
  const mics = await lid.locator("option").evaluateAll((os) => os.map((o) => o.value));
  assert(mics.includes("Virtual Microphone"), `the lid offers ${mics}`);
  await lid.selectOption("Virtual Microphone");
  await storedAs("clamshell_microphone", "Virtual Microphone");
  await lid.selectOption("default");
  await storedAs("clamshell_microphone", null);

  const switches = [["#lazy-close", "lazy_stream_close"], ["#auto-fix", "auto_fix_transcripts"]];
  for (const [sel, key] of switches) {
    await page.locator(sel).click();
    await storedAs(key, !before[key]);
  }
  // Learning from the fixes is for while fixing is on: off with it, and changeable again with it.
  const learn = page.locator("#learn-auto-fixes");
  // The page hears the core's answer a moment after the core has stored the switch.
  const fixing = await stored("auto_fix_transcripts");
  await until(`learning ${fixing ? "changeable" : "not changeable"} with fixing ${fixing ? "on" : "off"}`,
    async () => (await learn.isDisabled()) === !fixing, 5000);
  if (await learn.isDisabled()) {
    await page.locator("#auto-fix").click();
    await storedAs("auto_fix_transcripts", true);
  }
  await until("learning changeable", () => learn.isEnabled());
  const learned = await stored("learn_from_auto_fixes");
  await learn.click();
  await storedAs("learn_from_auto_fixes", !learned);

  await page.locator("#paste-delay-after").fill("250");
  await page.locator("#paste-delay-after").dispatchEvent("change");
  await storedAs("paste_delay_after_ms", 250);

  // The graphics devices offered are the core's; with one, picking it stores it.
  const devices = (await invoke("get_available_accelerators")).gpu_devices;
  const offered = await page.locator("#gpu-device option").evaluateAll((os) => os.map((o) => o.value));
  assert(JSON.stringify(offered) === JSON.stringify(["", ...devices.map((d) => d.id)]), `offered ${offered} for ${JSON.stringify(devices)}`);
  if (devices.length) {
    await page.locator("#gpu-device").selectOption(devices[0].id);
    await storedAs("transcribe_gpu_device", devices[0].id);
  }

  // A fresh page shows what was stored.
  const again = await open(t);
  const now = await invoke("get_app_settings");
  for (const [sel, key] of choices.filter(([sel]) => sel !== "#input-channel")) {
    const shown = await again.locator(sel).inputValue();
    assert(shown === now[key], `${sel} opens with ${shown}, the core holds ${now[key]}`);
  }
  assert(await again.locator("#input-channel").inputValue() === "all", "the channel does not open as all channels");
  for (const [sel, key] of [...switches, ["#learn-auto-fixes", "learn_from_auto_fixes"]])
    assert(await again.locator(sel).isChecked() === now[key], `${sel} opens as ${!now[key]}`);
  assert(await again.locator("#paste-delay-after").inputValue() === "250", "the delay after paste opens wrong");
});

test("a delay beyond the core's limit is brought within it, and the field shows what the core stored", async (t) => {
  const page = await open(t);
  const field = page.locator("#paste-delay-after");
  await field.fill("20000");
  await field.dispatchEvent("change");
  await storedAs("paste_delay_after_ms", 10000);
  assert((await field.inputValue()) === "10000", `the field shows ${await field.inputValue()}`);
  assert((await page.locator(".row:has(#paste-delay-after) .field-error").count()) === 0, "a refusal is shown for a value the page fitted");
});

test("the translation pack's install shows its progress, can be cancelled, and says in words why it failed", async (t) => {
  const page = await open(t);
  const card = page.locator("#settings-language");
  const first = await invoke("translator_status");
  assert(first.supported && !first.installed && !first.installing, `the pack starts as ${JSON.stringify(first)}`);
  // The hub lets the pack out 4 KB at a time, as the test allows.
  await post("test/hook", { action: "hub_serve", size: first.size_bytes });
  await card.getByRole("button", { name: "Install the translation pack" }).click();
  const bar = page.locator("#translator-progress");
  await until("part of the pack shown as downloaded", async () => {
    await post("test/hook", { action: "hub_allow", bytes: 4096 });
    return (await bar.getAttribute("data-stage", { timeout: 1000 })) === "pack"
      && Number(await bar.getAttribute("data-downloaded", { timeout: 1000 })) > 0;
  });
  const state = await page.locator("#translator-pack-state").textContent();
  assert(/^Downloading the pack: [\d.]+ kB of [\d.]+ GB \(\d+%\)$/.test(state), `the progress reads "${state}"`);
  await card.screenshot({ path: path.join(SHOTS, "settings-translator-installing.png") });
  await card.getByRole("button", { name: "Cancel the install of the translation pack" }).click();
  await until("the cancel said", async () => /The install was cancelled/.test(await card.innerText()));
  assert(await bar.count() === 0, "the progress is still shown after the cancel");
  assert(await page.locator("#translator-error.error").count() === 0, "a cancel the user asked for is shown as a failure");
  const cancelled = await invoke("translator_status");
  assert(cancelled.error_code === "cancelled" && !cancelled.installing && !cancelled.installed, `after the cancel: ${JSON.stringify(cancelled)}`);

  // The next try is held by the hub and then refused.
  await card.getByRole("button", { name: "Install the translation pack" }).click();
  const asked = (await post("test/hook", { action: "hub_asked" })).asked;
  await until("the hub asked again", async () => (await post("test/hook", { action: "hub_asked" })).asked > 1);
  assert(asked >= 1, "the hub was never asked");
  await until("the install shown as running", async () => (await bar.count()) === 1);
  await post("test/hook", { action: "hub_release" });
  const error = page.locator("#translator-error");
  await until("the refusal said", async () => /refused/.test(await error.textContent({ timeout: 1000 })));
  const said = await error.textContent();
  assert(/refused the translation pack/.test(said) && !/http|403|huggingface|127\.0\.0\.1/i.test(said), `the failure reads "${said}"`);
  assert(await bar.count() === 0, "the progress is still shown after the failure");
  assert(await card.getByRole("button", { name: "Install the translation pack" }).isEnabled(), "no way to try again");
  const after = await invoke("translator_status");
  assert(after.error_code === "unavailable" && !after.installing && !after.installed, `the core holds ${JSON.stringify(after)}`);
  await card.screenshot({ path: path.join(SHOTS, "settings-translator-failed.png") });
  // The failure is still said on a page opened afterwards.
  const again = await open(t);
  assert(/refused the translation pack/.test(await again.locator("#translator-error").textContent()), "the failure is forgotten");
});

test("the settings page with the new controls in both themes", async (t) => {
  for (const theme of ["light", "dark"]) {
    const page = await open(t, theme);
    const tall = await page.evaluate(() => document.getElementById("content").scrollHeight);
    await page.setViewportSize({ width: 980, height: Math.max(680, Math.min(tall, 8000)) });
    await page.screenshot({ path: path.join(SHOTS, `settings-controls-${theme}.png`) });
    for (const card of ["language", "audio", "delivery", "advanced"])
      await page.locator(`#settings-${card}`).screenshot({ path: path.join(SHOTS, `settings-${card}-${theme}.png`) });
    // Nothing sticks out past the window at its smallest.
    await page.setViewportSize({ width: 760, height: 540 });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    assert(wide <= 1, `${theme}: the page is ${wide} px wider than the window`);
  }
});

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
      for (const p of c.pages()) await p.screenshot({ path: path.join(SHOTS, `settings-controls-failed-${tests.findIndex((x) => x.name === name)}-${i}.png`) }).catch(() => {});
    console.log(`FAIL ${name}\n     ${String(e.stack ?? e).split("\n").join("\n     ")}`);
  } finally {
    for (const c of t.contexts) await c.close();
  }
}
await browser.close();
process.exit(failed ? 1 : 0);
