import { describe, expect, test } from 'vitest';
import { elapsedText, progressView } from './progress.js';

describe('progressView', () => {
  test.each([
    // A directory source names the file it reads, with no counts: no figures, no width.
    [{ phase: 'process', fileName: 'docs: sub/f1.txt', current: 0, total: 0, percentage: 0 }, { label: '处理文件 - docs: sub/f1.txt', figures: null, percent: null }],
    [{ phase: 'backup', fileName: 'docs', current: 0, total: 1, percentage: 0 }, { label: '备份中 - docs', figures: '0/1 (0%)', percent: 0 }],
    [{ phase: 'process', fileName: 'a.bak', current: 2, total: 4, percentage: 25 }, { label: '处理文件 - a.bak', figures: '2/4 (25%)', percent: 25 }],
    // A whole-file upload: its share is of the files before it and does not move while it runs.
    [{ phase: 'upload', fileName: 'd.zip', current: 1, total: 1, percentage: 0 }, { label: '上传中 - d.zip', figures: '1/1', percent: null }],
    [{ phase: 'upload', fileName: 'a.bak', current: 4, total: 4, percentage: 75 }, { label: '上传中 - a.bak', figures: '4/4', percent: null }],
    // An upload in parts: a share without a count.
    [{ phase: 'upload', fileName: 'big.zip', current: 0, total: 0, percentage: 42.5 }, { label: '上传中 - big.zip', figures: '42%', percent: 42 }],
    [{ phase: 'process', current: 1, total: 1, percentage: 250 }, { label: '处理文件', figures: '1/1 (100%)', percent: 100 }],
    [{ phase: 'process', fileName: 'a.bak', current: 4, total: 4, percentage: 99.9 }, { label: '处理文件 - a.bak', figures: '4/4 (99%)', percent: 99 }],
    [{ phase: 'x', current: -3, total: 'many', percentage: 'NaN' }, { label: '备份中', figures: null, percent: null }],
    [{}, { label: '备份中', figures: null, percent: null }],
    [null, { label: '备份中', figures: null, percent: null }],
  ])('%j', (progress, want) => {
    expect(progressView(progress)).toEqual(want);
  });
});

describe('elapsedText', () => {
  test.each([
    [0, '0:00'],
    [999, '0:00'],
    [61_000, '1:01'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [37_230_000, '10:20:30'],
    [-5, '0:00'],
    [undefined, '0:00'],
  ])('%j -> %j', (ms, want) => {
    expect(elapsedText(ms)).toBe(want);
  });
});
