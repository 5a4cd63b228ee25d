// The debug-mode list of the pipeline's steps for the current question, with a one-line summary.
import { stepStatus, stepText, traceSummary, type TraceStep } from './rules';

interface Props {
  hops: TraceStep[];
  sending: boolean;
  traceOpen: boolean;
  onToggle(open: boolean): void;
}

export function ThoughtTracePanel({ hops, sending, traceOpen, onToggle }: Props) {
  const summary = traceSummary(hops);
  return (
    <div className="trace" data-testid="thought-trace">
      <button
        type="button"
        className="trace-head"
        aria-expanded={traceOpen}
        aria-controls="thought-trace-panel"
        onClick={() => onToggle(!traceOpen)}
      >
        <span className={sending ? 'trace-icon pulsing' : 'trace-icon'} aria-hidden="true">
          ⚡
        </span>
        <span>Thought Trace</span>
        <span className={`trace-summary ${summary.tone}`}>— {summary.text}</span>
        <span className="trace-toggle">{traceOpen ? 'CLOSE' : 'EXPAND'}</span>
      </button>
      {traceOpen ? (
        <ol id="thought-trace-panel" className="trace-list">
          {hops.map((s, i) => (
            <li key={i} className={`trace-step ${stepStatus(s)}`}>
              {i}. {stepText(s)}
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}
