// The UI's own icons: each symbol the pages use as an icon, drawn as inline SVG so that it renders the
// same on every desktop, with or without an emoji or symbol font. A symbol is named by its character, so
// the pages keep their texts; `Glyphs` draws the known symbols of a text and leaves the rest as text.
import { Fragment, type ReactNode } from 'react';

const circle = (cx: number, cy: number, r: number) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;

const PERSON = [circle(12, 8, 4), 'M4 21c0-4.4 3.6-7 8-7s8 2.6 8 7'];
const PAGE = ['M6 3h8l4 4v14H6z', 'M14 3v4h4'];
const CLOCK = [circle(12, 12, 9)];
const TRASH = ['M4 6h16', 'M9 6V4h6v2', 'M6 6l1 15h10l1-15', 'M10 10v7', 'M14 10v7'];
const FOLDER = ['M3 6h6l2 2h10v12H3z'];
const PIN = ['M9 3h6', 'M10 3v6l-3 4h10l-3-4V3', 'M12 13v8'];
const SHIELD = ['M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z'];

/** Each icon's strokes (24 × 24, drawn with the text colour). */
export const ICON_PATHS: Record<string, string[]> = {
  '⤓': ['M12 4v12', 'M7 11l5 5 5-5', 'M5 20h14'],
  '☏': ['M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2z'],
  '⌕': [circle(10, 10, 6), 'M14.5 14.5L20 20'],
  '✦': ['M12 3l2.2 6.8L21 12l-6.8 2.2L12 21l-2.2-6.8L3 12l6.8-2.2z'],
  '☰': ['M4 6h16', 'M4 12h16', 'M4 18h16'],
  '★': ['M12 3l2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.5 2.9 1-6.1-4.4-4.3 6.1-.9z'],
  '✓': ['M5 12.5l4.5 4.5L19 7'],
  '✕': ['M6 6l12 12', 'M18 6L6 18'],
  '➤': ['M4 4l17 8-17 8 3-8z'],
  '☐': ['M5 5h14v14H5z'],
  '☑': ['M5 5h14v14H5z', 'M8 12l3 3 5-6'],
  '🖴': ['M3 14l3-8h12l3 8v5H3z', 'M3 14h18', 'M16 17h2'],
  '⛨': [...SHIELD, 'M12 8v8', 'M8 12h8'],
  '⚿': ['M4 4h16v16H4z', circle(10, 12, 2.5), 'M12.5 12H17', 'M15 12v2.5'],
  '⧉': ['M8 8h12v12H8z', 'M16 8V4H4v12h4'],
  '＋': ['M12 5v14', 'M5 12h14'],
  '👥': [circle(9, 8, 3.5), 'M2 20c0-3.8 3-6 7-6s7 2.2 7 6', 'M15 4.5a3.5 3.5 0 0 1 0 7', 'M18 14c2.4.6 4 2.6 4 6'],
  '🤖': ['M5 8h14v11H5z', circle(9, 13, 1.2), circle(15, 13, 1.2), 'M12 8V4', 'M9 17h6', 'M3 12v3', 'M21 12v3'],
  '📅': ['M4 5h16v16H4z', 'M4 10h16', 'M8 3v4', 'M16 3v4'],
  '🗂': ['M3 7h7l2 2h9v11H3z', 'M5 7V4h6l2 2h6v3'],
  '〰': ['M2 12c2.5-4 5-4 7.5 0s5 4 7.5 0 3.5-3 5-1.5'],
  '📖': ['M12 6c-2-1.5-5-2-9-2v15c4 0 7 .5 9 2 2-1.5 5-2 9-2V4c-4 0-7 .5-9 2z', 'M12 6v15'],
  '📄': PAGE,
  '📃': [...PAGE, 'M9 12h6', 'M9 16h6'],
  '📡': ['M5 19l5-9 5 5z', 'M10 15l-3 6', 'M13 5a6 6 0 0 1 6 6', 'M13 1.5a9.5 9.5 0 0 1 9.5 9.5'],
  '🌐': [circle(12, 12, 9), 'M3 12h18', 'M12 3c3 3 3 15 0 18', 'M12 3c-3 3-3 15 0 18'],
  '👤': PERSON,
  '🔒': ['M5 11h14v10H5z', 'M8 11V7a4 4 0 0 1 8 0v4', 'M12 15v2'],
  '📊': ['M4 20h16', 'M7 20v-7', 'M12 20V6', 'M17 20v-10'],
  '📷': ['M3 8h4l2-3h6l2 3h4v12H3z', circle(12, 13, 4)],
  '💼': ['M3 8h18v12H3z', 'M9 8V5h6v3', 'M3 13h18'],
  '✨': ['M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8z', 'M18 15l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z'],
  '💾': ['M4 4h13l3 3v13H4z', 'M8 4v5h8V4', 'M7 20v-6h10v6'],
  '🕘': [...CLOCK, 'M12 7v5H7'],
  '🕒': [...CLOCK, 'M12 7v5h5'],
  '🕐': [...CLOCK, 'M12 12V7', 'M12 12l3-4'],
  '🗑': TRASH,
  '🖼': ['M3 5h18v14H3z', circle(8.5, 9.5, 1.5), 'M3 17l5-5 4 4 3-3 6 6'],
  '📕': ['M5 3h13v18H5z', 'M8 3v18', 'M11 7h4'],
  '📎': ['M20 11l-8.5 8.5a5 5 0 0 1-7-7L13 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L14 7'],
  '🚨': ['M6 18v-6a6 6 0 0 1 12 0v6', 'M4 18h16v3H4z', 'M12 2v2', 'M3 7l1.5 1', 'M21 7l-1.5 1'],
  '📁': FOLDER,
  '📂': ['M3 6h6l2 2h8v3', 'M3 6v14h15l3-9H6l-3 9'],
  '🎞': ['M4 3h16v18H4z', 'M8 3v18', 'M16 3v18', 'M4 8h4', 'M4 16h4', 'M16 8h4', 'M16 16h4'],
  '🎵': ['M9 18V5l11-2v13', circle(6.5, 18, 2.5), circle(17.5, 16, 2.5)],
  '🗜': ['M4 4h16', 'M4 20h16', 'M12 4v5', 'M9 7l3 3 3-3', 'M12 20v-5', 'M9 17l3-3 3 3'],
  '🧹': ['M15 3l-4 9', 'M7 12h8l3 9H4z', 'M9 16l-1 5', 'M13 16v5'],
  '🛡': SHIELD,
  '💬': ['M4 4h16v12H10l-5 4v-4H4z'],
  '🗄': ['M4 3h16v18H4z', 'M4 9h16', 'M4 15h16', 'M10 6h4', 'M10 12h4', 'M10 18h4'],
  '📌': PIN,
  '📍': ['M12 21s-7-6.5-7-12a7 7 0 0 1 14 0c0 5.5-7 12-7 12z', circle(12, 9, 2.5)],
  '👍': ['M7 11v10H3V11z', 'M7 11l4-8c1.5 0 3 1 3 3v3h6l-2 12H7'],
  '👎': ['M7 13V3H3v10z', 'M7 13l4 8c1.5 0 3-1 3-3v-3h6L18 3H7'],
  '📝': ['M5 3h10l4 4v14H5z', 'M8 11h8', 'M8 15h5', 'M15 3v4h4'],
  '📞': ['M5 3h4l2 5-2.5 1.5a11 11 0 0 0 6 6L16 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 5a2 2 0 0 1 2-2z'],
  '🔌': ['M9 2v5', 'M15 2v5', 'M6 7h12v4a6 6 0 0 1-12 0z', 'M12 17v5'],
  '🐞': ['M8 8h8v8a4 4 0 0 1-8 0z', 'M9 8a3 3 0 0 1 6 0', 'M12 8v12', 'M4 12h4', 'M16 12h4', 'M5 18l3-2', 'M19 18l-3-2'],
  '🔗': ['M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1', 'M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1'],
  '⛓': ['M4 8h7v8H4z', 'M13 8h7v8h-7z', 'M9 12h6'],
  '💥': ['M12 2l2 6 6-3-3 6 6 2-6 2 3 6-6-3-2 6-2-6-6 3 3-6-6-2 6-2-3-6 6 3z'],
  '👁': ['M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z', circle(12, 12, 3)],
  '🧠': ['M12 4v16', 'M12 4a4 4 0 0 0-7 2.5A4 4 0 0 0 4 14a4 4 0 0 0 4 6h4', 'M12 4a4 4 0 0 1 7 2.5 4 4 0 0 1 1 7.5 4 4 0 0 1-4 6h-4'],
  '👑': ['M3 8l4 4 5-7 5 7 4-4-2 11H5z'],
  '🏢': ['M5 21V3h10v18', 'M15 9h4v12', 'M3 21h18', 'M8 7h4', 'M8 11h4', 'M8 15h4'],
  '🔔': ['M6 17V11a6 6 0 0 1 12 0v6l2 2H4z', 'M10 21h4'],
  '📣': ['M3 10v4h4l9 5V5L7 10z', 'M19 9a4 4 0 0 1 0 6', 'M7 14l1 6h3l-1-5'],
};

/** Whether the character has an icon of ours. */
export const hasIcon = (ch: string) => Object.hasOwn(ICON_PATHS, ch.replace(/\uFE0F/g, ''));

/** One icon, sized to the surrounding text and drawn in its colour; an unknown symbol stays text. */
export function Icon({ ch, className }: { ch: string; className?: string }) {
  const key = ch.replace(/\uFE0F/g, '');
  const paths = ICON_PATHS[key];
  if (!paths) return <>{ch}</>;
  // The character stays in the text (visually hidden): copied text, searches and accessible names read
  // the same as before; only the drawing is ours.
  return (
    <span className={className ? `ui-icon ${className}` : 'ui-icon'} data-icon={key}>
      <svg
        viewBox="0 0 24 24"
        width="1.1em"
        height="1.1em"
        fill="none"
        stroke="currentColor"
        strokeWidth={1.8}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
        focusable="false"
      >
        {paths.map((d, i) => (
          <path key={i} d={d} />
        ))}
      </svg>
      <span className="ui-icon-text">{ch}</span>
    </span>
  );
}

const SYMBOLS = new RegExp(`(${Object.keys(ICON_PATHS).join('|')})\\uFE0F?`, 'gu');

/** A text with our icons in place of the symbols we draw; other characters stay text. */
export function Glyphs({ text }: { text: string | null | undefined }): ReactNode {
  if (!text) return text ?? null;
  const parts: ReactNode[] = [];
  let at = 0;
  for (const m of text.matchAll(SYMBOLS)) {
    const i = m.index ?? 0;
    if (i > at) parts.push(text.slice(at, i));
    parts.push(<Icon key={i} ch={m[1]} />);
    at = i + m[0].length;
  }
  if (parts.length === 0) return text;
  if (at < text.length) parts.push(text.slice(at));
  return <Fragment>{parts}</Fragment>;
}
