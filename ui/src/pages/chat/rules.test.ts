import { describe, expect, it } from 'vitest';

import {
  attachmentName,
  attachmentType,
  dayGroup,
  errorDisplayText,
  groupConversations,
  historyAge,
  hostLabel,
  imageDataUri,
  isVisionModel,
  menuPosition,
  parseResult,
  pendingUsable,
  printBody,
  printDocument,
  stepText,
  titleFrom,
  traceSummary,
  TIMEOUT_TEXT,
} from './rules';

const local = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);

describe('sidebar groups by calendar day', () => {
  const now = local(2026, 3, 10, 0, 30);
  it.each([
    [local(2026, 3, 10, 0, 1), 'Today'],
    [local(2026, 3, 11), 'Today'],
    [local(2026, 3, 9, 23, 59), 'Yesterday'],
    [local(2026, 3, 8, 0, 0), 'Last 7 days'],
    [local(2026, 3, 4, 0, 0), 'Last 7 days'],
    [local(2026, 3, 3, 23, 59), local(2026, 3, 3).toLocaleDateString(undefined, { month: 'long', year: 'numeric' })],
  ])('%s → %s', (at, label) => {
    expect(dayGroup(at.toISOString(), now)).toBe(label);
  });

  it('pinned first whatever the date; groups in the order of their first entry; list order inside', () => {
    const c = (id: string, at: Date, isPinned = false) => ({ id, title: id, isPinned, lastMessageAt: at.toISOString() });
    const groups = groupConversations(
      [c('y1', local(2026, 3, 9)), c('t1', local(2026, 3, 10)), c('p', local(2025, 1, 1), true), c('y2', local(2026, 3, 9)), c('t2', local(2026, 3, 10))],
      now,
    );
    expect(groups.map((g) => [g.label, g.items.map((i) => i.id)])).toEqual([
      ['Pinned', ['p']],
      ['Yesterday', ['y1', 'y2']],
      ['Today', ['t1', 't2']],
    ]);
  });
});

describe('history ages by 24-hour periods', () => {
  const now = local(2026, 3, 10, 0, 30).getTime();
  const hours = (h: number) => new Date(now - h * 3_600_000).toISOString();
  it.each([
    [hours(0.5), 'Today'],
    [hours(23.9), 'Today'],
    [hours(24), 'Yesterday'],
    [hours(47.9), 'Yesterday'],
    [hours(48), '2 days ago'],
    [hours(6 * 24 + 23), '6 days ago'],
  ])('%s → %s', (at, age) => {
    expect(historyAge(at, now)).toBe(age);
  });
  it('7 days or more: the date with the short month', () => {
    const at = hours(7 * 24);
    expect(historyAge(at, now)).toBe(new Date(at).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' }));
  });
});

describe('the row menu stays inside the window', () => {
  it.each([
    [{ bottom: 100, left: 50 }, 1200, { top: 104, left: 50 }],
    [{ bottom: 100, left: 1100 }, 1200, { top: 104, left: 1016 }],
    [{ bottom: 20, left: 300 }, 400, { top: 24, left: 216 }],
  ])('%o in a window %i wide → %o', (button, width, pos) => {
    expect(menuPosition(button, width)).toEqual(pos);
  });
});

describe('thought trace texts', () => {
  it.each([
    [{ hop_type: 'INTENT_CLASSIFIED', intent: 'CHAT', confidence: 0.856 }, 'Intent: CHAT (86%)'],
    [{ hop_type: 'RAG_QUERY_ISSUED', top_k: 5 }, 'RAG query → top 5'],
    [{ hop_type: 'RAG_RESULT_RECEIVED', chunk_ids: [1, 2, 3], elapsed_ms: 12 }, 'RAG: 3 chunks (12ms)'],
    [{ hop_type: 'TOOL_CALL_EMITTED', tool_id: 'web_search' }, 'Searching the web'],
    [{ hop_type: 'TOOL_CALL_EMITTED', tool_id: 'calendar' }, 'Tool: calendar'],
    [{ hop_type: 'TOOL_RESULT_RECEIVED', tool_id: 'live_data', success: true, output_bytes: 512, elapsed_ms: 40 }, 'Fetching live data: 512b (40ms)'],
    [{ hop_type: 'TOOL_RESULT_RECEIVED', tool_id: 'x', success: false, elapsed_ms: 9 }, 'x: failed (9ms)'],
    [{ hop_type: 'HALLUCINATION_DETECTED', retry_count: 2 }, 'Hallucination detected (retry 2)'],
    [{ hop_type: 'MODEL_SWITCHED', from_model: 'a', to_model: 'b' }, 'Model switch: a → b'],
    [{ hop_type: 'COMPLETED', total_ms: 1500, output_tokens: 42 }, 'Done in 1500ms · 42 tokens'],
  ])('%o → %s', (step, text) => {
    expect(stepText(step)).toBe(text);
  });

  it('summaries: singular step, warnings and errors never plural', () => {
    const ok = { hop_type: 'COMPLETED' };
    const warn = { hop_type: 'HALLUCINATION_DETECTED' };
    const err = { hop_type: 'TOOL_RESULT_RECEIVED', success: false };
    expect(traceSummary([ok])).toEqual({ text: '1 step', tone: 'plain' });
    expect(traceSummary([warn, warn])).toEqual({ text: '2 steps · 2 warning', tone: 'warning' });
    expect(traceSummary([warn, err, err])).toEqual({ text: '3 steps · 1 warning · 2 error', tone: 'error' });
  });
});

describe('small rules', () => {
  it('titles, errors, results, vision names, hosts, attachments, pending ages', () => {
    expect(titleFrom(`  ${'x'.repeat(70)}`, 'old')).toBe('x'.repeat(58));
    expect(titleFrom('   ', 'old')).toBe('old');
    expect(errorDisplayText(undefined, true)).toBe(TIMEOUT_TEXT);
    expect(errorDisplayText('OLLAMA_UNREACHABLE')).toMatch(/^AI engine is not ready yet/);
    expect(errorDisplayText('x OLLAMA_UNREACHABLE')).toBe('x OLLAMA_UNREACHABLE');
    expect(parseResult('{"response":"a","citations":null}')).toEqual({ answer: 'a', citations: [], model: undefined });
    expect(parseResult('{"other":1}')).toEqual({ answer: '{"other":1}', citations: [], model: undefined });
    expect(parseResult('[1]')).toEqual({ answer: '[1]', citations: [] });
    for (const name of ['llava:7b', 'Qwen2-VL', 'qwen2_vl', 'minicpm-v', 'moondream2', 'phi3-vision', 'PIXTRAL']) expect(isVisionModel(name), name).toBe(true);
    for (const name of ['qwen2.5:3b', 'llama3.1:8b', '', null]) expect(isVisionModel(name), String(name)).toBe(false);
    expect(hostLabel('HTTPS://www.Example.org/a')).toBe('example.org');
    expect(hostLabel('/home/u/a.pdf')).toBeNull();
    expect(hostLabel('http://')).toBeNull();
    expect(attachmentName('C:\\Users\\u\\Photo.JPG')).toBe('Photo.JPG');
    expect(attachmentType('Photo.JPG')).toBe('image');
    expect(attachmentType('notes.txt')).toBe('document');
    expect(attachmentType('noext')).toBe('document');
    expect(imageDataUri('Photo.JPG', 'QQ==')).toBe('data:image/jpeg;base64,QQ==');
    expect(imageDataUri('a.png', 'QQ==')).toBe('data:image/png;base64,QQ==');
    const now = 10_000_000;
    expect(pendingUsable({ sessionId: 's', convId: 'c', userText: 'q', ts: now - 600_000 }, now)).toBe(true);
    expect(pendingUsable({ sessionId: 's', convId: 'c', userText: 'q', ts: now - 600_001 }, now)).toBe(false);
    expect(pendingUsable({ sessionId: 's', convId: 'c', userText: 'q' } as never, now)).toBe(false);
  });
});

describe('print export', () => {
  it('escapes before its light Markdown', () => {
    expect(printBody('<script>x</script> **b** `c<d>`')).toBe('<p>&lt;script&gt;x&lt;/script&gt; <strong>b</strong> <code>c&lt;d&gt;</code></p>');
    expect(printBody('a\nb\n\nc')).toBe('<p>a<br>b</p><p>c</p>');
    expect(printBody('```js\nlet a = 1 < 2;\n```')).toContain('<pre><code>let a = 1 &lt; 2;\n</code></pre>'.replace('\n</code>', '<br></code>'));
  });

  it('one block per question and answer, none for system lines; the heading and the export line', () => {
    const doc = printDocument(
      [
        { role: 'user', content: 'Q <1>', citations: [], timestamp: '10:00' },
        { role: 'system', content: 'Error: x', citations: [], timestamp: '10:01' },
        { role: 'assistant', content: 'A', citations: [], timestamp: '10:02' },
      ],
      new Date(),
    );
    expect(doc).toContain('<title>Conversation</title>');
    expect(doc).toContain('Exported from ZEMBRA&nbsp;·&nbsp;');
    expect(doc.match(/class="msg /g)?.length).toBe(2);
    expect(doc).toContain('You · 10:00');
    expect(doc).toContain('ZEMBRA · 10:02');
    expect(doc).toContain('Q &lt;1&gt;');
    expect(doc).not.toContain('Error: x');
  });
});
