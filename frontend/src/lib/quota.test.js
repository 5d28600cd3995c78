import { describe, expect, test } from 'vitest';
import { planLabel, quotaFigures, quotaLevel, quotaPercent, quotaWarning } from './quota.js';

describe('platform quota', () => {
  test.each([
    // used, quota, figures, percent, level
    [9000, 10240, '8.8 / 10 GB', 88, 'warning'],
    [0, 10240, '0.0 / 10 GB', 0, 'normal'],
    [8191, 10240, '8.0 / 10 GB', 80, 'warning'],
    [8140, 10240, '7.9 / 10 GB', 79, 'normal'],
    [9728, 10240, '9.5 / 10 GB', 95, 'danger'],
    [20480, 10240, '20.0 / 10 GB', 100, 'danger'],
    [512, 0, '0.5 / 0 GB', 0, 'normal'],
    [100, 1536, '0.1 / 2 GB', 7, 'normal'],
  ])('%d of %d MB', (used, quota, figures, percent, level) => {
    expect(quotaFigures(used, quota)).toBe(figures);
    expect(quotaPercent(used, quota)).toBe(percent);
    expect(quotaLevel(quotaPercent(used, quota))).toBe(level);
  });

  test.each([
    [79, ''],
    [80, '存储空间即将用满，建议升级套餐或调整保留策略'],
    [94, '存储空间即将用满，建议升级套餐或调整保留策略'],
    [95, '存储空间严重不足，旧备份将被加速清理，请尽快升级'],
    [100, '存储空间严重不足，旧备份将被加速清理，请尽快升级'],
  ])('warning at %d %%', (percent, text) => {
    expect(quotaWarning(percent)).toBe(text);
  });

  test.each([
    ['basic', '基础版'],
    ['pro', '专业版'],
    ['enterprise', '企业版'],
    ['unlimited', '旗舰版'],
    ['team', 'team'],
    ['', '基础版'],
    [undefined, '基础版'],
  ])('plan %j', (plan, label) => {
    expect(planLabel(plan)).toBe(label);
  });
});
