'use strict';
// The model's part in mail: reply drafts, and sorting new inbox mail (who sent it, what it asks for). The
// model's answers are outside text: a classification is used only when it is JSON with known values;
// anything else leaves the message "UNKNOWN".
const SENDER_TYPES = ['CUSTOMER', 'SUPPLIER', 'PERSONAL', 'SPAM', 'UNKNOWN'];
const CATEGORIES = ['CAT_ACTION', 'CAT_URGENT', 'CAT_FYI', 'CAT_OTHER'];
const BODY_CAP = 6000;

const clip = (t, n = BODY_CAP) => String(t || '').slice(0, n);

function draftMessages(msg, profile) {
  const who = [profile?.name, profile?.businessName].filter(Boolean).join(', ');
  return [
    {
      role: 'system',
      content: `You write short, polite e-mail replies${who ? ` on behalf of ${who}` : ''}.${profile?.description ? ` Context: ${clip(profile.description, 2000)}` : ''} Answer with the reply's text only, no subject line.`,
    },
    { role: 'user', content: `From: ${msg.senderEmail}\nSubject: ${msg.subject}\n\n${clip(msg.bodyPlain)}` },
  ];
}

function classifyMessages(msg) {
  return [
    {
      role: 'system',
      content: 'Classify the e-mail. Answer with JSON only: {"senderType": one of CUSTOMER, SUPPLIER, PERSONAL, SPAM, UNKNOWN; '
        + '"category": one of CAT_ACTION, CAT_URGENT, CAT_FYI, CAT_OTHER; "labels": a list of short topic words; '
        + '"folder": a short folder name for this sender or ""; "role": the sender\'s role for the address book or ""; '
        + '"question": one short question for the user about this sender or ""}.',
    },
    { role: 'user', content: `From: ${msg.senderEmail}\nSubject: ${msg.subject}\n\n${clip(msg.bodyPlain, 3000)}` },
  ];
}

/** The classification in a model reply; unusable replies give senderType "UNKNOWN". */
function parseClassification(reply) {
  const unknown = { senderType: 'UNKNOWN', category: 'CAT_OTHER', labels: [], folder: '', role: '', question: '' };
  if (typeof reply !== 'string') return unknown;
  const start = reply.indexOf('{');
  const end = reply.lastIndexOf('}');
  if (start < 0 || end <= start) return unknown;
  let v;
  try {
    v = JSON.parse(reply.slice(start, end + 1));
  } catch {
    return unknown;
  }
  if (!v || typeof v !== 'object' || !SENDER_TYPES.includes(v.senderType)) return unknown;
  const text = (x, n) => (typeof x === 'string' ? x.replace(/[\x00-\x1f\x7f]/g, ' ').trim().slice(0, n) : '');
  const folder = text(v.folder, 60).replace(/[.*%\\/]/g, ' ').trim();
  return {
    senderType: v.senderType,
    category: CATEGORIES.includes(v.category) ? v.category : 'CAT_OTHER',
    labels: Array.isArray(v.labels) ? v.labels.map((l) => text(l, 40)).filter(Boolean).slice(0, 10) : [],
    folder,
    role: text(v.role, 60),
    question: text(v.question, 300),
  };
}

module.exports = { draftMessages, classifyMessages, parseClassification, SENDER_TYPES };
