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

// { label, figures, percent }: figures is the text on the right ("3/10 (20%)", "45%", "1/1") and
// percent the bar's width, null for a bar without a measure (no count and no share, or a
// whole-file upload); figures is null when there is nothing to count.
export function progressView(progress) {
  const p = progress || {};
  const label = `${PHASES[p.phase] || '备份中'}${p.fileName ? ` - ${p.fileName}` : ''}`;
  const total = count(p.total);
  const pct = Math.max(0, Math.min(100, Math.trunc(Number(p.percentage) || 0)));
  const files = `${Math.min(count(p.current), total)}/${total}`;
  // A whole-file upload reports only as it starts (its share is of the files before it): the
  // count without a share, and a bar that moves on its own, rather than 0% that never moves.
  if (total > 0 && p.phase === 'upload') return { label, figures: files, percent: null };
  if (total > 0) return { label, figures: `${files} (${pct}%)`, percent: pct };
  // An upload in parts reports its share without a file count.
  if (pct > 0) return { label, figures: `${pct}%`, percent: pct };
  return { label, figures: null, percent: null };
}
