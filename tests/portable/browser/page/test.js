"use strict";
// Runs the browser checks inside the real web view and reports each result
// through the worker (the fixture worker writes them to a file).
const H = window.webkit.messageHandlers;
const refused = "요청을 받을 수 없어요.";
const bad = "잘못된 요청입니다.";
const gone = "작업 연결이 끊어졌어요.";
const codeCheck = "복사할 코드를 확인해 주세요.";
let nextId = 1000;

const send = body => H.portableKivo.postMessage(body);
async function outcome(promise) {
  try { return { ok: true, value: await promise }; }
  catch (e) { return { ok: false, error: e && e.message !== undefined ? e.message : String(e) }; }
}
function report(name, ok, detail) {
  return send(`${nextId++}\treport\t${JSON.stringify({ name, ok: !!ok, detail: detail === undefined ? null : detail })}`);
}
async function expectValue(name, promise, value) {
  const got = await outcome(promise);
  await report(name, got.ok && got.value === value, got);
}
async function expectError(name, promise, text) {
  const got = await outcome(promise);
  await report(name, !got.ok && got.error === text, got);
}
const tick = ms => new Promise(resolve => setTimeout(resolve, ms));

function click(href) {
  const a = document.createElement("a");
  a.href = href;
  a.textContent = href;
  document.body.append(a);
  a.click();
}

async function fetchOutcome(url) {
  try {
    const response = await fetch(url);
    const blob = await response.blob();  // its type is the response's MIME type
    return { ok: response.ok, type: blob.type, text: await blob.text() };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}

// Loads a file as a document: only a response typed text/html parses as one.
function asDocument(url) {
  return new Promise(resolve => {
    const xhr = new XMLHttpRequest();
    xhr.open("GET", url);
    xhr.responseType = "document";
    xhr.onload = () => resolve({ document: !!xhr.response, title: xhr.response ? xhr.response.title : null,
                                 charset: xhr.response ? xhr.response.characterSet : null });
    xhr.onerror = () => resolve({ error: true });
    xhr.send();
  });
}

async function mainChecks() {
  await report("start", true);
  await expectValue("echo", send("1\techo\thello"), "hello");
  await expectValue("forwarded-unchanged", send("2\t\traw\ta\tb"), JSON.stringify("2\t\traw\ta\tb"));
  await expectValue("sixteen-nines", send("9999999999999999\techo\tnines"), "nines");

  const refusals = [
    [123, refused], [{ a: 1 }, refused], ["3\techo\tx\ny", refused], ["3\techo\tx\ry", refused],
    ["3\techo\t", bad], ["3\techo", bad], ["0\techo\tx", bad], ["00\techo\tx", bad], ["07\techo\tx", bad],
    ["+7\techo\tx", bad], ["-7\techo\tx", bad], ["7a\techo\tx", bad], ["12345678901234567\techo\tx", bad],
  ];
  for (const [body, text] of refusals)
    await expectError(`refused ${JSON.stringify(body)}`, send(body), text);

  const held = send("50\thold\t{}");
  await expectError("duplicate-pending-id", send("50\techo\tx"), bad);
  void held;

  // A message from a sub-frame, and an envelope forged by the page itself.
  const frame = document.createElement("iframe");
  document.body.append(frame);
  await tick(100);
  const sub = frame.contentWindow.webkit.messageHandlers;
  await expectError("subframe-request", sub.portableKivo.postMessage("60\techo\tx"), refused);
  await expectError("subframe-copy", sub.copyCode.postMessage("code"), codeCheck);
  const original = Object.getPrototypeOf(H.portableKivo).postMessage;
  await expectError("forged-envelope",
    original.call(H.portableKivo, { k: "guess", f: "127:ombrel://atelier/index.html", body: "61\techo\tx" }), refused);
  await expectError("forged-text-envelope",
    original.call(H.portableKivo, "guess127:ombrel://atelier/index.html62\techo\tx"), refused);
  await expectError("unreported-frame", original.call(H.portableKivo, "63\techo\tx"), refused);

  // Page files.
  const data = await fetchOutcome("ombrel://atelier/data.txt");
  const dataDocument = await asDocument("ombrel://atelier/data.txt");
  await report("file-served-as-text", data.ok && data.text === "served text\n" && !dataDocument.document,
               { data, dataDocument });
  const alias = await asDocument("ombrel://atelier/alias.txt");
  await report("symlink-inside-served-as-its-target-html", alias.document && alias.title === "Kivo browser test", alias);
  const index = await asDocument("ombrel://atelier/");
  await report("root-serves-index", index.document && index.title === "Kivo browser test", index);
  for (const path of ["..%2Fsecret.txt", "%2e%2e/secret.txt", "out.txt", "data.json", "missing.txt", "sub%2F..%2F..%2Fsecret.txt",
                      "pipe.txt", "zero.txt"]) {
    const got = await fetchOutcome("ombrel://atelier/" + path);
    await report(`file-refused ${path}`, !got.ok && got.text === undefined, got);
  }

  // Code clipboard.
  await expectError("copy-not-text", H.copyCode.postMessage(true), codeCheck);
  await expectError("copy-empty", H.copyCode.postMessage(""), codeCheck);
  const plain = "print('kivo clip " + Date.now() + "')";
  await expectValue("copy", H.copyCode.postMessage(plain), true);

  // Page strings cut inside an emoji: each lone surrogate becomes U+FFFD and
  // the text after it arrives too, in every handler.
  const cut = "코드😀".slice(0, 3);  // ends in a lone high surrogate
  await expectValue("surrogate-request", send(`73\techo\t${cut}끝`), "코드\uFFFD끝");
  await expectValue("surrogate-request-low", send(`74\techo\t\uDE00 low \uD83D\uDE00`), "\uFFFD low 😀");
  const service = await outcome(H.kivoService.postMessage({ action: "info", note: cut + "끝", [cut]: 1 }));
  await report("surrogate-service", service.ok && typeof service.value.version === "string", service);
  await expectError("surrogate-service-action", H.kivoService.postMessage({ action: "info" + cut }),
                    "알 수 없는 요청입니다.");
  const clip = plain + " " + cut + " 끝";
  await expectValue("surrogate-copy", H.copyCode.postMessage(clip), true);
  await report("clip", true, clip.replace(/\uD83D/, "\uFFFD"));  // what the clipboard must hold

  // Links: each navigation is cancelled and the page stays.
  click("https://example.com/kivo-link");
  click("HTTPS://example.com/caps");
  click("mailto:someone@example.com");
  click("ombrel://atelier/reveal?path=relative%2Fpath.txt");
  click("ombrel://atelier/reveal");
  click("ombrel://atelier/reveal?path=" + encodeURIComponent(window.revealPath));
  click("ombrel://atelier/data.txt");
  await tick(500);
  await report("page-stayed", location.href === "ombrel://atelier/index.html", location.href);

  // A flood of lines for nobody, a line of several MiB and bytes that are not UTF-8.
  let ticks = 0;
  const timer = setInterval(() => ticks++, 10);
  await expectValue("after-flood", send("70\tflood\t100000"), "flooded");
  clearInterval(timer);
  const big = await outcome(send("71\tbig\t6291456"));
  await report("big-line", big.ok && big.value.length === 6291456 && /^y+$/.test(big.value), big.ok ? big.value.length : big);
  await expectValue("invalid-utf8", send("72\tbadutf8\tx"), "\uFFFD\uFFFD ok");

  location.reload();  // cancelled: the checks do not start again
  await tick(300);
  await report("done", true);
}

// The worker dies mid-line ("die"), or writes one line without end ("endless"):
// either way every pending request fails with the disconnect text.
async function endingChecks(last) {
  const held = [send("1\thold\t{}"), send("2\thold\t{}"), send(`3\t${last}\t{}`)].map(outcome);
  const results = await Promise.all(held);
  const after = await outcome(send("4\techo\tx"));
  const ok = results.every(r => !r.ok && r.error === gone) && !after.ok && after.error === refused;
  await H.copyCode.postMessage(JSON.stringify({ ok, results, after }));
}

async function qaChecks() {
  await expectValue("qa-copy", H.copyCode.postMessage("qa clip"), true);
  click("ombrel://atelier/reveal?path=" + encodeURIComponent(window.revealPath));
  await tick(300);
  await report("done", true);
}

// The web view's size once laid out and steady for half a second.
async function sizeChecks() {
  let last = "", steady = 0;
  while (steady < 5) {
    await tick(100);
    const now = `${innerWidth}x${innerHeight}`;
    steady = now === last ? steady + 1 : 0;
    last = now;
  }
  await report("size", true, { width: innerWidth, height: innerHeight });
  await report("done", true);
}

(async () => {
  const scenario = await send("999\tscenario\t{}");
  const [name, revealPath] = scenario.split("|");
  window.revealPath = revealPath;
  if (name === "main") await mainChecks();
  else if (name === "ending") await endingChecks("die");
  else if (name === "endless") await endingChecks("endless");
  else if (name === "qa") await qaChecks();
  else if (name.startsWith("size-")) await sizeChecks();
  document.getElementById("state").textContent = "finished";
})();
