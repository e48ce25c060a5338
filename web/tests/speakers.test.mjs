// The Speakers window's page in Debian's Chromium, headless, through playwright-core over the
// loopback page bridge (tools/page_bridge). Started by tests/pages/speakers_browser_test,
// which leaves a meeting folder with two people on the far end; every wait is for a condition.
//
// Environment: BF_URL, BF_TOKEN (the bridge), BF_MEETING (the meeting folder), BF_SHOTS.
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";
import { holdFirstAnswer } from "./held_answer.mjs";

const { BF_URL: URL_, BF_TOKEN: TOKEN, BF_MEETING: MEETING, BF_SHOTS: SHOTS } = process.env;
const WAIT = 30000;
const EVIL = "<img src=x onerror=alert(1)>";

const chromiumPath = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find((p) => fs.existsSync(p));
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
});
const problems = [];

async function invoke(name, args = {}) {
  const r = await fetch(`${URL_}__bf__/invoke`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-BF-Token": TOKEN },
    body: JSON.stringify({ name, args }),
  });
  if (!r.ok) throw new Error(`${name}: HTTP ${r.status}`);
  const j = await r.json();
  if (!j.ok) throw new Error(`${name}: ${j.error}`);
  return j.value;
}

async function until(what, check) {
  const end = Date.now() + WAIT;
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

async function open(theme) {
  const context = await browser.newContext({ colorScheme: theme, viewport: { width: 760, height: 560 } });
  const page = await context.newPage();
  page.on("console", (m) => m.type() === "error" && problems.push(`console error: ${m.text()}`));
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("response", (r) => r.status() >= 400 && problems.push(`HTTP ${r.status()} for ${r.url()}`));
  page.on("dialog", async (d) => {
    problems.push(`unexpected dialog: ${d.message()}`);
    await d.dismiss();
  });
  await page.goto(`${URL_}src/scribe/speakers/index.html?token=${TOKEN}`);
  await page.waitForSelector('body[data-ready="speakers"]', { timeout: WAIT });
  return { context, page };
}

const lineOf = (page, text) => page.locator(".line", { has: page.locator(".said", { hasText: text }) });
const whoSaid = async (page, text) => (await lineOf(page, text).locator(".who").textContent()).trim();

let failed = false;
const { context, page } = await open("light");
try {
  await invoke("scribe_speakers_open", { audioDir: MEETING });
  await page.reload();
  await page.waitForSelector('body[data-ready="speakers"] .lines', { timeout: WAIT });

  // The view: title, status, the four lines in time order with their speakers, markup as text.
  assert((await page.locator("h1").textContent()) === "Sync", `title ${await page.locator("h1").textContent()}`);
  assert((await page.locator("header .muted").textContent()) === "2026-01-01 10:00 · 30 s", `the date line reads "${await page.locator("header .muted").textContent()}"`);
  assert((await page.locator(".status").textContent()) === "2 people on the other side.", "status line");
  const rows = await page.locator(".line").evaluateAll((els) =>
    els.map((e) => `${e.querySelector(".time").textContent} ${e.querySelector(".who").textContent}: ${e.querySelector(".said").textContent}`));
  const want = ["0:00 Me: hello everyone", `0:02 Person 1: ${EVIL}`, "0:10 Person 2: second far line", "0:30 Me: ok, thanks"];
  assert(JSON.stringify(rows) === JSON.stringify(want), `lines ${JSON.stringify(rows)}`);
  assert((await page.locator("img").count()) === 0, "a line made markup");

  // A name the page cannot carry is refused with its reason, and nothing changes.
  const name1 = page.getByLabel("Name of Person 1");
  await name1.fill("a:b");
  await name1.dispatchEvent("change");
  await until("the refusal", async () => (await page.locator("#message.bad").textContent()).includes("cannot hold"));
  assert((await whoSaid(page, EVIL)) === "Person 1", "a refused name was applied");

  // A name: on the person's lines, and in the core's view.
  await name1.fill("Dana");
  await name1.dispatchEvent("change");
  await until("Dana on the first far line", async () => (await whoSaid(page, EVIL)) === "Dana");
  const view = await invoke("scribe_speakers_view");
  assert(view.people.find((p) => p.n === 1)?.name === "Dana", `view ${JSON.stringify(view.people)}`);

  // Merge Person 2 into Dana, then undo it.
  await page.getByLabel("Merge Person 2 into").selectOption("1");
  await page.getByText("Person 2 is part of Dana").waitFor({ timeout: WAIT });
  await until("the second far line given to Dana", async () => (await whoSaid(page, "second far line")) === "Dana");
  await page.getByRole("button", { name: "Undo" }).click();
  await page.getByLabel("Name of Person 2").waitFor({ timeout: WAIT });
  await until("the second far line back with Person 2", async () => (await whoSaid(page, "second far line")) === "Person 2");

  // A line moved to someone else makes a third person.
  await lineOf(page, "second far line").getByLabel("This line was said by").selectOption({ label: "Someone else" });
  await until("the line with Person 3", async () => (await whoSaid(page, "second far line")) === "Person 3");
  assert((await page.locator('[data-person="3"]').count()) === 1, "no third person listed");
  assert((await page.locator(".line .who", { hasText: /^Me$/ }).count()) === 2, "the user's own lines changed");

  // Answers that come back out of order: the view asked for after naming Person 3 "Robin" is
  // read at once but handed to the page only after the page has named them "Sam". Every name
  // the line shows is recorded: once it showed Sam, the older answer must never be drawn.
  const held = await holdFirstAnswer(page, "scribe_speakers_view");
  await page.evaluate(() => {
    window.shownNames = [];
    new MutationObserver(() => {
      const line = [...document.querySelectorAll(".line")].find((l) => l.querySelector(".said")?.textContent === "second far line");
      const who = line?.querySelector(".who")?.textContent;
      if (who && window.shownNames.at(-1) !== who) window.shownNames.push(who);
    }).observe(document.getElementById("root"), { childList: true });
  });
  // The name is typed and committed in one step of the page's own: a redraw between the two
  // would commit the name the new field holds.
  const name3 = (name) => page.evaluate((name) => {
    const field = document.querySelector('input[aria-label="Name of Person 3"]');
    field.value = name;
    field.dispatchEvent(new Event("change"));
  }, name);
  await name3("Robin");
  await until("Robin on the moved line and a view read", async () => (await whoSaid(page, "second far line")) === "Robin" && held.asked);
  await held.answered;
  await name3("Sam");
  await until("Sam on the moved line", async () => (await whoSaid(page, "second far line")) === "Sam");
  held.release();
  await until("the held view read handed over", async () => held.handedOver);
  await page.waitForTimeout(300);
  await held.stop();
  const shown = await page.evaluate(() => window.shownNames);
  assert(shown.includes("Sam") && !shown.slice(shown.indexOf("Sam")).includes("Robin") && (await whoSaid(page, "second far line")) === "Sam",
    `an older answer was drawn over a newer one: the line showed ${shown.join(", ")}`);

  for (const theme of ["light", "dark"]) {
    const shot = theme === "light" ? { context, page } : await open(theme);
    await shot.page.waitForSelector('[data-person="3"]', { timeout: WAIT });
    const tall = await shot.page.evaluate(() => document.body.scrollHeight);
    await shot.page.setViewportSize({ width: 760, height: Math.max(560, Math.min(tall, 3000)) });
    await shot.page.screenshot({ path: path.join(SHOTS, `speakers-${theme}.png`) });
    // The window at its smallest: nothing reaches past its right edge.
    await shot.page.setViewportSize({ width: 420, height: 480 });
    await shot.page.screenshot({ path: path.join(SHOTS, `speakers-${theme}-min.png`) });
    const out = await shot.page.evaluate(() => [...document.querySelectorAll("body *")]
      .filter((e) => { const r = e.getBoundingClientRect(); return r.width && r.height && r.right > innerWidth + 1; })
      .map((e) => `${e.tagName.toLowerCase()}.${e.className} "${(e.textContent ?? "").trim().slice(0, 30)}" ends at ${Math.round(e.getBoundingClientRect().right)} px`));
    assert(out.length === 0, `at the smallest size in ${theme}: ${out.slice(0, 8).join(" | ")}`);
    // The lines keep their columns: every name and every text starts where the others do.
    const columns = await shot.page.locator(".line").evaluateAll((els) => els.map((e) =>
      [".time", ".who", ".said"].map((c) => Math.round(e.querySelector(c).getBoundingClientRect().left)).join(",")));
    assert(new Set(columns).size === 1, `at the smallest size in ${theme} the columns move: ${JSON.stringify(columns)}`);
    if (shot.context !== context) await shot.context.close();
  }
  if (problems.length) throw new Error(problems.join("\n"));
  console.log("ok   the Speakers page shows the meeting and its edits reach the core");
} catch (e) {
  failed = true;
  await page.screenshot({ path: path.join(SHOTS, "speakers-failed.png") }).catch(() => {});
  console.log(`FAIL the Speakers page\n     ${String(e.stack ?? e).split("\n").join("\n     ")}`);
} finally {
  await context.close();
  await browser.close();
}
process.exit(failed ? 1 : 0);
