"use strict";
// Talks to "kivoService" in the real web view and reports each outcome through the worker,
// which writes it to a file for the test.
const H = window.webkit.messageHandlers;
let nextId = 1;

async function outcome(promise) {
  try { return { ok: true, value: await promise }; }
  catch (e) { return { ok: false, error: e && e.message !== undefined ? e.message : String(e) }; }
}
function report(name, ok, detail) {
  return H.portableKivo.postMessage(
    `${nextId++}\treport\t${JSON.stringify({ name, ok: !!ok, detail: detail === undefined ? null : detail })}`);
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
async function expectValue(name, body, check) {
  const got = await outcome(H.kivoService.postMessage(body));
  await report(name, got.ok && check(got.value), got);
}
async function expectError(name, promise, text) {
  const got = await outcome(promise);
  await report(name, !got.ok && got.error === text, got);
}

async function checks() {
  const ask = body => H.kivoService.postMessage(body);
  const qa = "QA에서는 원격 전송을 사용하지 않아요.";
  const badRequest = "요청을 확인하세요.";

  await expectValue("info", { action: "info" }, v =>
    typeof v.version === "string" && Number.isInteger(v.build) && v.platform === "mac" && v.qa === true &&
    v.developer === false && Object.keys(v).length === 5);
  await expectValue("mine without a key", { action: "mine" }, v => same(v, { items: [], more: false }));
  await expectValue("unread without a key", { action: "unread" }, v => same(v, { count: 0 }));
  await expectError("admin without a key", ask({ action: "inbox" }), "개발자 연결이 필요해요.");
  await expectError("unknown action", ask({ action: "Info" }), "알 수 없는 요청입니다.");
  await expectError("text body", ask("info"), badRequest);
  await expectError("list body", ask(["info"]), badRequest);
  await expectError("action a number", ask({ action: 5 }), badRequest);
  await expectError("check in QA mode", ask({ action: "check" }), qa);
  await expectError("submit in QA mode", ask({ action: "submit", text: "a/b" }), qa);
  // A failed install clears the gate, so the next one is let through again.
  await expectError("install in QA mode", ask({ action: "install", build: 2 }), qa);
  await expectError("install again", ask({ action: "install", build: 2 }), qa);

  const frame = document.createElement("iframe");
  document.body.append(frame);
  await new Promise(resolve => setTimeout(resolve, 100));
  await expectError("from a sub-frame", frame.contentWindow.webkit.messageHandlers.kivoService.postMessage({ action: "info" }),
                    badRequest);
  await report("done", true);
  document.getElementById("state").textContent = "done";
}

checks().catch(e => report("page failed", false, String(e)));
