// The backup page's progress box from the last "backup:progress" payload: the figures where the
// run gives them, else only that the work goes on and for how long. A directory source reports
// the file it is reading but no counts, and "0/0 (0%)" would say the run stands still.

const PHASES = { process: '处理文件', upload: '上传中' };

const count = (value) => {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
};

// Elapsed time as "m:ss", or "h:mm:ss" from an hour on.
export function elapsedText(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// { label, figures, percent }: figures is the text on the right ("3/10 (20%)", "45%") and percent
// the bar's width, both null when the payload gives no count and no share (an indeterminate bar).
export function progressView(progress) {
  const p = progress || {};
  const label = `${PHASES[p.phase] || '备份中'}${p.fileName ? ` - ${p.fileName}` : ''}`;
  const total = count(p.total);
  const pct = Math.max(0, Math.min(100, Math.trunc(Number(p.percentage) || 0)));
  if (total > 0) return { label, figures: `${Math.min(count(p.current), total)}/${total} (${pct}%)`, percent: pct };
  // An upload in parts reports its share without a file count.
  if (pct > 0) return { label, figures: `${pct}%`, percent: pct };
  return { label, figures: null, percent: null };
}
