'use strict';
// Runs one rule pattern against one text for the main thread, which gives each message a time limit and
// ends this worker when a pattern runs too long.
const { parentPort } = require('node:worker_threads');

parentPort.on('message', ({ id, pattern, text }) => {
  let matched = false;
  try {
    matched = new RegExp(pattern, 'i').test(text);
  } catch {
    matched = false;
  }
  parentPort.postMessage({ id, matched });
});
