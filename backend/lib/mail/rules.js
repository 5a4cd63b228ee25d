'use strict';
// Sorting rules: which field of a message to look at, how to compare, and where a match goes. Patterns of
// MATCHES_REGEX are user text run against outside text (mail bodies): they run in a worker with a time
// limit per message, and a pattern that runs out is skipped for that message and logged.
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const FIELDS = ['SENDER_EMAIL', 'SUBJECT', 'BODY', 'SENDER_DOMAIN', 'SENDER_TYPE'];
const OPERATORS = ['CONTAINS', 'EQUALS', 'MATCHES_REGEX', 'SEMANTIC_AI'];
const REGEX_LIMIT_MS = 100;

function fieldText(msg, field) {
  switch (field) {
    case 'SENDER_EMAIL': return msg.senderEmail || '';
    case 'SUBJECT': return msg.subject || '';
    case 'BODY': return msg.bodyPlain || '';
    case 'SENDER_DOMAIN': return (msg.senderEmail || '').split('@')[1] || '';
    case 'SENDER_TYPE': return msg.senderType || '';
    default: return '';
  }
}

/** A worker that tests patterns; a test that runs past the limit ends the worker and answers null. */
function createRegexRunner({ limitMs = REGEX_LIMIT_MS, log = (l) => console.error(l) } = {}) {
  let worker = null;
  let seq = 0;
  const spawn = () => {
    worker = new Worker(path.join(__dirname, 'regex-worker.js'));
    worker.unref();
  };
  return {
    test(pattern, text) {
      if (!worker) spawn();
      const id = seq++;
      const w = worker;
      return new Promise((resolve) => {
        const done = (value) => {
          clearTimeout(timer);
          w.off('message', onMessage);
          resolve(value);
        };
        const onMessage = (m) => { if (m.id === id) done(m.matched); };
        const timer = setTimeout(() => {
          log(`[mail] a rule pattern ran longer than ${limitMs} ms on one message and was skipped`);
          if (worker === w) worker = null;
          w.terminate();
          done(null);
        }, limitMs);
        w.on('message', onMessage);
        w.postMessage({ id, pattern, text });
      });
    },
    close() {
      if (worker) worker.terminate();
      worker = null;
    },
  };
}

/** Whether the rule matches the message (null: the pattern ran out of time). */
async function ruleMatches(rule, msg, runner) {
  const value = String(rule.value).toLowerCase();
  switch (rule.operator) {
    case 'CONTAINS': return fieldText(msg, rule.field).toLowerCase().includes(value);
    case 'EQUALS': return fieldText(msg, rule.field).toLowerCase() === value;
    case 'MATCHES_REGEX': return runner.test(rule.value, fieldText(msg, rule.field));
    case 'SEMANTIC_AI': {
      const labels = [msg.senderType, msg.category, ...(Array.isArray(msg.labels) ? msg.labels : [])];
      return labels.some((l) => typeof l === 'string' && l.toLowerCase() === value);
    }
    default: return false;
  }
}

module.exports = { FIELDS, OPERATORS, ruleMatches, createRegexRunner, fieldText, REGEX_LIMIT_MS };
