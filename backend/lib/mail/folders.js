'use strict';
// The page names folders "INBOX", "INBOX.Sent", "INBOX.Archive", "INBOX.Trash" and "INBOX.X"; servers name
// and nest their mailboxes their own way. Sent, Archive and Trash are the mailboxes the server marks \Sent,
// \Archive and \Trash (when it marks one), any other "INBOX.X" is X under INBOX with the server's separator.
const PAGE_NAME = /^INBOX(\.[^\x00-\x1f\x7f*%]{1,200})?$/;

function isPageName(name) {
  return typeof name === 'string' && PAGE_NAME.test(name) && !/\.\s*$/.test(name);
}

/** The page's name of a listed mailbox, or null for mailboxes the page does not show (junk, drafts, outside INBOX). */
function pageName(box) {
  const use = box.specialUse;
  if (box.path.toUpperCase() === 'INBOX' || use === '\\Inbox') return 'INBOX';
  if (use === '\\Sent') return 'INBOX.Sent';
  if (use === '\\Archive') return 'INBOX.Archive';
  if (use === '\\Trash') return 'INBOX.Trash';
  if (use === '\\Junk' || use === '\\Drafts' || use === '\\All' || use === '\\Flagged') return null;
  if (box.flags?.has?.('\\Noselect')) return null;
  const d = box.delimiter || '.';
  const prefix = `INBOX${d}`;
  if (box.path.toUpperCase().startsWith(prefix.toUpperCase())) return `INBOX.${box.path.slice(prefix.length)}`;
  return null;
}

/** The server's path for a page name, given the listed mailboxes. */
function serverPath(name, boxes) {
  if (name === 'INBOX') return 'INBOX';
  const d = boxes.find((b) => b.delimiter)?.delimiter || '.';
  const marked = (use) => boxes.find((b) => b.specialUse === use)?.path;
  if (name === 'INBOX.Sent' && marked('\\Sent')) return marked('\\Sent');
  if (name === 'INBOX.Archive' && marked('\\Archive')) return marked('\\Archive');
  if (name === 'INBOX.Trash' && marked('\\Trash')) return marked('\\Trash');
  return `INBOX${d}${name.slice('INBOX.'.length)}`;
}

module.exports = { isPageName, pageName, serverPath };
