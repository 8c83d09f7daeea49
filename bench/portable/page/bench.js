"use strict";
// Measures the page-to-worker round trip in the real web view.
const H = window.webkit.messageHandlers;
let nextId = 1;
const send = (action, payload) => H.portableKivo.postMessage(`${nextId++}\t${action}\t${payload}`);
const report = value => send("report", JSON.stringify(value));

window.addEventListener("load", async () => {
  const loadedAt = Date.now();
  await report({ name: "load", epochMs: loadedAt, timeOrigin: performance.timeOrigin });

  // Warm up, then sequential round trips.
  for (let i = 0; i < 500; i++) await send("echo", "x");
  // The page's clock is coarse (1 ms), so each sample is the mean of a block
  // of 50 sequential round trips (0.02 ms steps); the median is taken over
  // the blocks.
  const samples = [], perBlock = 50;
  const sequentialStart = performance.now();
  for (let block = 0; block < 100; block++) {
    const t = performance.now();
    for (let i = 0; i < perBlock; i++) await send("echo", "ping");
    samples.push((performance.now() - t) / perBlock);
  }
  const sequentialMs = performance.now() - sequentialStart;
  samples.sort((a, b) => a - b);
  await report({ name: "rtt", count: samples.length * perBlock, medianMs: samples[samples.length >> 1],
                 p90Ms: samples[Math.floor(samples.length * 0.9)],
                 meanMs: sequentialMs / (samples.length * perBlock) });

  // Sustained: 100 requests in flight until `total` have been answered.
  const total = 50000, inFlight = 100;
  let started = 0, answered = 0;
  const t0 = performance.now();
  await new Promise(resolve => {
    const launch = () => {
      started++;
      send("echo", "payload").then(() => {
        answered++;
        if (started < total) launch();
        else if (answered === total) resolve();
      });
    };
    for (let i = 0; i < inFlight; i++) launch();
  });
  const seconds = (performance.now() - t0) / 1000;
  await report({ name: "throughput", total, inFlight, seconds, perSecond: total / seconds });

  await report({ name: "done" });
});
