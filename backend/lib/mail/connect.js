'use strict';
// Logging in to a mail account's IMAP and SMTP servers. Ports 993 (IMAP) and 465 (SMTP) speak TLS from the
// first byte; any other port must offer STARTTLS before the password is sent, and a server that does not is
// refused. Certificates are always verified. Failures become texts that name the step; the password never
// appears in them or in a log line.
const { ImapFlow } = require('imapflow');
const nodemailer = require('nodemailer');
const { HttpError } = require('../answers');

const STEP_TIMEOUT_MS = 15_000;
const NO_TLS = 'The server does not offer TLS; ZEMBRA will not send your password unencrypted.';
const REACH_CODES = new Set(['ECONNREFUSED', 'ENOTFOUND', 'EAI_AGAIN', 'ETIMEDOUT', 'ECONNRESET', 'EHOSTUNREACH', 'ENETUNREACH', 'CONNECT_TIMEOUT', 'GREETING_TIMEOUT', 'ESOCKET', 'ECONNECTION', 'ETIMEDOUT']);

function authOf(identity, accessToken) {
  if (identity.protocol === 'GMAIL_OAUTH') return { user: identity.emailAddress, accessToken };
  return { user: identity.imapUser || identity.emailAddress, pass: identity.imapPassword };
}

function imapClient(identity, accessToken) {
  const implicit = Number(identity.imapPort) === 993;
  return new ImapFlow({
    host: identity.imapHost,
    port: Number(identity.imapPort),
    secure: implicit,
    doSTARTTLS: implicit ? undefined : true,
    auth: authOf(identity, accessToken),
    logger: false,
    connectionTimeout: STEP_TIMEOUT_MS,
    greetingTimeout: STEP_TIMEOUT_MS,
    socketTimeout: 5 * 60_000,
    disableAutoIdle: true,
    tls: { rejectUnauthorized: true },
  });
}

function reason(err) {
  const text = err?.responseText || err?.response || err?.message || String(err);
  return String(text).replace(/\s+/g, ' ').trim().slice(0, 300);
}

// A TLS handshake that failed on the certificate (not a server without TLS).
const certificateFailure = (err) => /certificate|CERT_|SELF_SIGNED|UNABLE_TO_VERIFY|ALTNAME/i.test(`${err?.code || ''} ${err?.message || ''}`);

/** An IMAP failure as a 502 naming the step. */
function imapError(err, identity) {
  if (err?.tlsFailed && !certificateFailure(err)) return new HttpError(502, NO_TLS, 'MAIL_NO_TLS');
  if (err?.authenticationFailed) return new HttpError(502, `IMAP login failed: ${reason(err)}`, 'MAIL_LOGIN');
  return new HttpError(502, `Could not reach ${identity.imapHost}:${identity.imapPort}: ${reason(err)}`, 'MAIL_UNREACHABLE');
}

/** A connected IMAP client (the caller logs out). */
async function openImap(identity, accessToken) {
  const client = imapClient(identity, accessToken);
  client.on('error', () => undefined); // a dropped connection is seen by the operation that uses it
  try {
    await client.connect();
  } catch (err) {
    client.close();
    throw imapError(err, identity);
  }
  return client;
}

function smtpTransport(identity, accessToken) {
  const implicit = Number(identity.smtpPort) === 465;
  const auth = identity.protocol === 'GMAIL_OAUTH'
    ? { type: 'OAuth2', user: identity.emailAddress, accessToken }
    : { user: identity.imapUser || identity.emailAddress, pass: identity.imapPassword };
  return nodemailer.createTransport({
    host: identity.smtpHost,
    port: Number(identity.smtpPort),
    secure: implicit,
    requireTLS: !implicit,
    auth,
    connectionTimeout: STEP_TIMEOUT_MS,
    greetingTimeout: STEP_TIMEOUT_MS,
    socketTimeout: 60_000,
    tls: { rejectUnauthorized: true },
    logger: false,
  });
}

/** An SMTP failure as a 502 naming the step. */
function smtpError(err, identity) {
  const text = reason(err);
  if (!certificateFailure(err) && (err?.code === 'ETLS' || /STARTTLS/i.test(text))) return new HttpError(502, NO_TLS, 'MAIL_NO_TLS');
  if (err?.code === 'EAUTH' || err?.code === 'ENOAUTH') return new HttpError(502, `SMTP login failed: ${text}`, 'MAIL_LOGIN');
  if (REACH_CODES.has(err?.code) || err?.code === undefined) return new HttpError(502, `Could not reach ${identity.smtpHost}:${identity.smtpPort}: ${text}`, 'MAIL_UNREACHABLE');
  return new HttpError(502, `SMTP failed: ${text}`, 'MAIL_SMTP');
}

/** Logs in to IMAP, then (only when that worked) to SMTP; throws the first failure. */
async function verifyIdentity(identity, accessToken) {
  const client = await openImap(identity, accessToken);
  await client.logout().catch(() => client.close());
  const transport = smtpTransport(identity, accessToken);
  try {
    await transport.verify();
  } catch (err) {
    throw smtpError(err, identity);
  } finally {
    transport.close();
  }
}

module.exports = { openImap, smtpTransport, smtpError, imapError, verifyIdentity, NO_TLS, STEP_TIMEOUT_MS };
