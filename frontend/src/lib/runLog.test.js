import { describe, expect, test } from 'vitest';
import { logLevel, logLines, RUN_LOG_MAX_SHOWN, runLogView } from './runLog.js';

describe('logLevel', () => {
  test.each([
    // The logger's level word after the bracketed time decides, whatever the text says.
    ['[2026-12-17 05:30:55] WARN 上传失败，稍后重试', 'WARN'],
    ['[2026-12-17 05:30:55] ERROR 备份失败 0', 'ERROR'],
    ['[2026-12-17 05:30:55] INFO 校验失败 3 个文件', 'INFO'],
    ['[2026-12-17 05:30:55] DEBUG error in probe', 'INFO'],
    ['[2026-12-17 05:30:55]   warn lower case', 'WARN'],
    ['[2026-12-17 05:30:55] WARNING 并非级别词', 'WARN'],
    ['[2026-12-17 05:30:55] INFORMATION 并非级别词', 'INFO'],
    // A level word in square brackets, in any case.
    ['scheduler [error] job lost', 'ERROR'],
    ['scheduler [Warn] slow', 'WARN'],
    ['[INFO] upload error retried', 'INFO'],
    // Without a level word: the hints in the text.
    ['备份完成，失败 0', 'INFO'],
    ['备份完成，失败 1', 'ERROR'],
    ['备份完成，失败0个', 'INFO'],
    ['备份完成，失败 0.5', 'ERROR'],
    ['备份完成，失败 05', 'ERROR'],
    ['成功 3，失败 0；失败 2', 'ERROR'],
    ['连接失败: timeout', 'ERROR'],
    ['an error occurred', 'ERROR'],
    ['ERROR somewhere', 'ERROR'],
    ['磁盘空间警告', 'WARN'],
    ['WARN: cache almost full', 'WARN'],
    ['暂无日志文件', 'INFO'],
    ['...(仅显示最近日志)', 'INFO'],
    ['', 'INFO'],
  ])('%j is %s', (line, want) => {
    expect(logLevel(line)).toBe(want);
  });
});

describe('logLines', () => {
  test.each([
    ['the byte-order mark is dropped', '\uFEFF[t] WARN a\n', [['[t] WARN a', 'WARN']]],
    ['blank lines are dropped', 'a\n\n   \n\tb\n', [['a', 'INFO'], ['\tb', 'INFO']]],
    ['carriage returns split too', 'x error\r\ny\r\n', [['x error', 'ERROR'], ['y', 'INFO']]],
    ['the missing-log answer is one line', '暂无日志文件', [['暂无日志文件', 'INFO']]],
    ['an empty answer has no lines', '', []],
    ['a non-text answer has no lines', null, []],
  ])('%s', (_name, text, want) => {
    expect(logLines(text).map((l) => [l.text, l.level])).toEqual(want);
  });
});

describe('runLogView', () => {
  const text = '\uFEFF[t] INFO 启动\n[t] WARN 慢\n[t] ERROR 坏\n暂无\n';

  test('ordinary lines are hidden and counted unless shown', () => {
    const hidden = runLogView(text, false);
    expect(hidden.total).toBe(4);
    expect(hidden.hidden).toBe(2);
    expect(hidden.shown.map((l) => l.level)).toEqual(['WARN', 'ERROR']);
    const all = runLogView(text, true);
    expect(all).toMatchObject({ total: 4, hidden: 0 });
    expect(all.shown.map((l) => l.text)).toEqual(['[t] INFO 启动', '[t] WARN 慢', '[t] ERROR 坏', '暂无']);
  });

  test('"暂无日志文件" alone leaves nothing to show by default', () => {
    expect(runLogView('暂无日志文件', false)).toEqual({ total: 1, hidden: 1, shown: [] });
  });

  test('only the last lines are shown, the count covers all of them', () => {
    const many = Array.from({ length: RUN_LOG_MAX_SHOWN + 5 }, (_, i) => `line ${i} error`).join('\n');
    const view = runLogView(many, false);
    expect(view.total).toBe(RUN_LOG_MAX_SHOWN + 5);
    expect(view.shown).toHaveLength(RUN_LOG_MAX_SHOWN);
    expect(view.shown[0].text).toBe('line 5 error');
    expect(view.shown.at(-1).text).toBe(`line ${RUN_LOG_MAX_SHOWN + 4} error`);
  });
});
