'use strict';
// Mail server settings for an address, from a table of known providers; no network is used. Any other
// domain gets the usual imap./smtp. host names, flagged as a guess.
const KNOWN = {
  'gmail.com': ['imap.gmail.com', 'smtp.gmail.com'],
  'googlemail.com': ['imap.gmail.com', 'smtp.gmail.com'],
  'outlook.com': ['outlook.office365.com', 'smtp.office365.com', 587],
  'hotmail.com': ['outlook.office365.com', 'smtp.office365.com', 587],
  'live.com': ['outlook.office365.com', 'smtp.office365.com', 587],
  'yahoo.com': ['imap.mail.yahoo.com', 'smtp.mail.yahoo.com'],
  'icloud.com': ['imap.mail.me.com', 'smtp.mail.me.com', 587],
  'me.com': ['imap.mail.me.com', 'smtp.mail.me.com', 587],
  'fastmail.com': ['imap.fastmail.com', 'smtp.fastmail.com'],
};
const GUESS_NOTE = 'Settings guessed from the domain — check them with your provider.';
const DOMAIN = /^[a-z0-9](?:[a-z0-9-]{0,62}\.)+[a-z0-9-]{1,63}$/;

/** The settings for an address, or null when it has no usable domain. */
function discover(email) {
  const at = typeof email === 'string' ? email.lastIndexOf('@') : -1;
  if (at < 1) return null;
  const domain = email.slice(at + 1).trim().toLowerCase();
  if (domain.length > 253 || !DOMAIN.test(domain)) return null;
  const known = KNOWN[domain];
  if (known) return { imapHost: known[0], imapPort: 993, smtpHost: known[1], smtpPort: known[2] || 465, discovered: true };
  return { imapHost: `imap.${domain}`, imapPort: 993, smtpHost: `smtp.${domain}`, smtpPort: 465, discovered: false, note: GUESS_NOTE };
}

module.exports = { discover, GUESS_NOTE };
