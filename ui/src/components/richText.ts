// Text helpers of the rich-text editor, kept apart from it so pages can use them without loading it.

const escapeText = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** The editor's input: plain text (a non-empty content not starting with "<" after leading white space)
 *  becomes paragraphs (split at two or more newlines) with line breaks for single newlines; empty content
 *  one empty paragraph; anything else is taken as HTML. The result still goes through the editor's schema. */
export function toEditorHtml(content: string): string {
  if (content === '') return '<p></p>';
  if (content.trimStart().startsWith('<')) return content;
  return content
    .split(/\n{2,}/)
    .map((para) => `<p>${para.split('\n').map(escapeText).join('<br>')}</p>`)
    .join('');
}

/** Link addresses the editor keeps: http, https and mailto. */
export function allowedLink(url: string): boolean {
  return /^(?:https?:\/\/|mailto:)/i.test(url.trim());
}
