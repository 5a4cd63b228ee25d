'use strict';
// Link previews: the title, description and image a page names in its head, read as plain text.
// Named references of HTML 4 (Latin-1 and common punctuation), by code point.
const NAMED = { apos: 39, AElig: 198, Aacute: 193, Acirc: 194, Agrave: 192, Aring: 197, Atilde: 195, Auml: 196, Ccedil: 199, ETH: 208, Eacute: 201, Ecirc: 202, Egrave: 200, Euml: 203, Iacute: 205, Icirc: 206, Igrave: 204, Iuml: 207, Ntilde: 209, Oacute: 211, Ocirc: 212, Ograve: 210, Oslash: 216, Otilde: 213, Ouml: 214, THORN: 222, Uacute: 218, Ucirc: 219, Ugrave: 217, Uuml: 220, Yacute: 221, aacute: 225, acirc: 226, acute: 180, aelig: 230, agrave: 224, amp: 38, aring: 229, atilde: 227, auml: 228, brvbar: 166, bull: 8226, ccedil: 231, cedil: 184, cent: 162, copy: 169, curren: 164, deg: 176, divide: 247, eacute: 233, ecirc: 234, egrave: 232, eth: 240, euml: 235, euro: 8364, frac12: 189, frac14: 188, frac34: 190, gt: 62, hellip: 8230, iacute: 237, icirc: 238, iexcl: 161, igrave: 236, iquest: 191, iuml: 239, laquo: 171, ldquo: 8220, lsquo: 8216, lt: 60, macr: 175, mdash: 8212, micro: 181, middot: 183, nbsp: 160, ndash: 8211, not: 172, ntilde: 241, oacute: 243, ocirc: 244, ograve: 242, ordf: 170, ordm: 186, oslash: 248, otilde: 245, ouml: 246, para: 182, plusmn: 177, pound: 163, quot: 34, raquo: 187, rdquo: 8221, reg: 174, rsquo: 8217, sect: 167, shy: 173, sup1: 185, sup2: 178, sup3: 179, szlig: 223, thorn: 254, times: 215, trade: 8482, uacute: 250, ucirc: 251, ugrave: 249, uml: 168, uuml: 252, yacute: 253, yen: 165, yuml: 255 };

/** The text an HTML fragment stands for: character references decoded, tags dropped, spaces collapsed. */
function htmlText(fragment) {
  const decoded = String(fragment)
    .replace(/<[^>]*>/g, '')
    .replace(/&(#x[0-9a-f]{1,6}|#[0-9]{1,7}|[a-z]{2,8});/gi, (whole, ref) => {
      if (ref[0] === '#') {
        const code = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
        return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : '\ufffd';
      }
      return NAMED[ref] !== undefined ? String.fromCodePoint(NAMED[ref]) : whole;
    });
  return decoded.replace(/\s+/g, ' ').trim();
}

function metaContent(head, names) {
  for (const tag of head.match(/<meta\b[^>]*>/gi) || []) {
    const key = /\b(?:property|name)\s*=\s*["']([^"']+)["']/i.exec(tag);
    const content = /\bcontent\s*=\s*(?:"([^"]*)"|'([^']*)')/i.exec(tag);
    if (key && content && names.includes(key[1].toLowerCase())) return content[1] ?? content[2];
  }
  return undefined;
}

/** { url, title?, description?, image? } of a page; `image` only as an absolute http(s) address. */
function readPreview(html, pageUrl) {
  const head = html.slice(0, 256 * 1024);
  const titleTag = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(head);
  const title = htmlText(metaContent(head, ['og:title', 'twitter:title']) ?? (titleTag ? titleTag[1] : ''));
  const description = htmlText(metaContent(head, ['og:description', 'description', 'twitter:description']) ?? '');
  let image;
  const imageRef = metaContent(head, ['og:image', 'twitter:image']);
  if (imageRef) {
    try {
      const u = new URL(htmlText(imageRef), pageUrl);
      if (u.protocol === 'http:' || u.protocol === 'https:') image = u.href;
    } catch {
      image = undefined;
    }
  }
  const out = { url: pageUrl };
  if (title) out.title = title.slice(0, 300);
  if (description) out.description = description.slice(0, 600);
  if (image) out.image = image;
  return out;
}

module.exports = { htmlText, readPreview };
