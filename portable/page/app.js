"use strict";
// The page talks to the app through three message handlers:
//   portableKivo  "id\taction\tpayload" to the worker; resolves with its answer text
//   copyCode      a piece of code for the clipboard; resolves with true
//   kivoService   {action: ...} to the support service; resolves with an object
const handlers = window.webkit.messageHandlers;
let nextId = 1;

function worker(action, payload) {
  const id = nextId++;
  return handlers.portableKivo.postMessage(`${id}\t${action}\t${payload}`);
}

function show(id, text) { document.getElementById(id).textContent = text; }

handlers.kivoService.postMessage({ action: "info" })
  .then(info => show("version", `버전 ${info.version} (빌드 ${info.build})`))
  .catch(error => show("version", `버전 정보: ${error.message || error}`));

worker("hello", "{}")
  .then(text => show("hello", JSON.parse(text).message))
  .catch(error => show("hello", String(error.message || error)));

worker("where", "{}").then(text => {
  const where = JSON.parse(text);
  const link = document.getElementById("reveal");
  link.href = "ombrel://atelier/reveal?path=" + encodeURIComponent(where.worker);
}).catch(() => {});

document.getElementById("work").onclick = () => {
  show("work-state", "작업 중… (지금은 종료할 수 없어요)");
  worker("work", JSON.stringify({ seconds: 3 }))
    .then(() => show("work-state", "끝났어요."))
    .catch(error => show("work-state", String(error.message || error)));
};

for (const [button, action] of [["project", "choose-project"], ["draft", "choose-draft-folder"]]) {
  document.getElementById(button).onclick = () => {
    worker(action, "{}")
      .then(text => {
        const chosen = JSON.parse(text).chosen;
        show("folder", chosen ? `고른 폴더: ${chosen}` : "고르지 않았어요.");
      })
      .catch(error => show("folder", String(error.message || error)));
  };
}

document.getElementById("copy").onclick = () => {
  handlers.copyCode.postMessage(document.getElementById("code").textContent)
    .then(() => show("copy-state", "복사했어요."))
    .catch(error => show("copy-state", String(error.message || error)));
};
