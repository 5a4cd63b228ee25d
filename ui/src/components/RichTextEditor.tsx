// The rich-text editor: bold, italic, underline, two heading levels, lists, quotes and dividers, with undo.
// Whatever content comes in is parsed through the editor's schema, so elements the toolbar cannot make are
// dropped, and links keep only http, https and mailto addresses; the HTML passed out is the editor's own.
import Link from '@tiptap/extension-link';
import Placeholder from '@tiptap/extension-placeholder';
import Underline from '@tiptap/extension-underline';
import { type Editor, EditorContent, useEditor } from '@tiptap/react';
import StarterKit from '@tiptap/starter-kit';
import { useEffect, useRef } from 'react';

import { allowedLink, toEditorHtml } from './richText';
import './richTextEditor.css';

export interface RichTextEditorProps {
  content: string;
  onChange(html: string): void;
  readOnly?: boolean;
  placeholder?: string;
}

export function editorExtensions(placeholder = '') {
  return [
    StarterKit.configure({
      heading: { levels: [1, 2] },
      code: false,
      codeBlock: false,
      strike: false,
      link: false,
      underline: false,
    }),
    Underline,
    Link.configure({
      openOnClick: false,
      autolink: false,
      protocols: [],
      isAllowedUri: (url) => allowedLink(url),
      HTMLAttributes: { rel: 'noopener noreferrer nofollow', target: null },
    }),
    Placeholder.configure({ placeholder }),
  ];
}

interface ToolButton {
  label: string;
  icon: string;
  run(e: Editor): void;
  active?(e: Editor): boolean;
  disabled?(e: Editor): boolean;
}

const GROUPS: ToolButton[][] = [
  [
    { label: 'Bold', icon: 'B', run: (e) => e.chain().focus().toggleBold().run(), active: (e) => e.isActive('bold') },
    { label: 'Italic', icon: 'I', run: (e) => e.chain().focus().toggleItalic().run(), active: (e) => e.isActive('italic') },
    { label: 'Underline', icon: 'U', run: (e) => e.chain().focus().toggleUnderline().run(), active: (e) => e.isActive('underline') },
  ],
  [
    { label: 'Heading 1', icon: 'H1', run: (e) => e.chain().focus().toggleHeading({ level: 1 }).run(), active: (e) => e.isActive('heading', { level: 1 }) },
    { label: 'Heading 2', icon: 'H2', run: (e) => e.chain().focus().toggleHeading({ level: 2 }).run(), active: (e) => e.isActive('heading', { level: 2 }) },
  ],
  [
    { label: 'Bullet List', icon: '•', run: (e) => e.chain().focus().toggleBulletList().run(), active: (e) => e.isActive('bulletList') },
    { label: 'Ordered List', icon: '1.', run: (e) => e.chain().focus().toggleOrderedList().run(), active: (e) => e.isActive('orderedList') },
    { label: 'Blockquote', icon: '❝', run: (e) => e.chain().focus().toggleBlockquote().run(), active: (e) => e.isActive('blockquote') },
    { label: 'Divider', icon: '―', run: (e) => e.chain().focus().setHorizontalRule().run() },
  ],
  [
    { label: 'Undo', icon: '↶', run: (e) => e.chain().focus().undo().run(), disabled: (e) => !e.can().undo() },
    { label: 'Redo', icon: '↷', run: (e) => e.chain().focus().redo().run(), disabled: (e) => !e.can().redo() },
  ],
];

export function RichTextEditor({ content, onChange, readOnly = false, placeholder = '' }: RichTextEditorProps) {
  const changed = useRef(onChange);
  changed.current = onChange;
  const editor = useEditor({
    extensions: editorExtensions(placeholder),
    content: toEditorHtml(content),
    editable: !readOnly,
    shouldRerenderOnTransaction: true,
    onUpdate: ({ editor: e }) => changed.current(e.getHTML()),
  });

  // Content set from outside (a restored version) replaces the editor's; its own changes come back equal.
  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    if (content !== editor.getHTML()) editor.commands.setContent(toEditorHtml(content), { emitUpdate: false });
  }, [editor, content]);

  useEffect(() => {
    if (editor && !editor.isDestroyed) editor.setEditable(!readOnly);
  }, [editor, readOnly]);

  return (
    <div className={readOnly ? 'rich-editor read-only' : 'rich-editor'}>
      {!readOnly && editor ? (
        <div className="rich-toolbar" role="toolbar">
          {GROUPS.map((group, g) => (
            <span key={g} className="rich-group">
              {g > 0 ? <span className="rich-separator" aria-hidden="true" /> : null}
              {group.map((b) => (
                <button
                  key={b.label}
                  type="button"
                  title={b.label}
                  aria-label={b.label}
                  className={b.active?.(editor) ? 'active' : undefined}
                  disabled={b.disabled?.(editor) ?? false}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    b.run(editor);
                  }}
                >
                  {b.icon}
                </button>
              ))}
            </span>
          ))}
        </div>
      ) : null}
      <EditorContent editor={editor} className="rich-area" />
    </div>
  );
}

export default RichTextEditor;
