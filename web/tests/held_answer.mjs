// Holds back the answer to a page's first call of one command: the core answers it at once,
// but the page gets the answer only on release(). For showing what a page does with answers
// that come back in another order than they were asked for. With `fail`, the page is handed
// that failure in place of the answer.
export async function holdFirstAnswer(page, command, { fail } = {}) {
  let release;
  const released = new Promise((r) => (release = r));
  const held = { asked: null, answered: null, handedOver: false, release };
  await page.route("**/__bf__/invoke", async (route) => {
    if (held.asked || !route.request().postData()?.includes(`"name":"${command}"`)) return route.continue();
    held.asked = route.request();
    held.answered = route.fetch();
    await released;
    const response = await held.answered;
    if (fail === undefined) await route.fulfill({ response });
    else await route.fulfill({ response, json: { ok: false, error: fail } });
  });
  page.on("requestfinished", (r) => {
    if (r === held.asked) held.handedOver = true;
  });
  held.stop = () => page.unroute("**/__bf__/invoke");
  return held;
}
