import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../api/bridge.js';
import {
  AddSQLServerSource,
  BuildBackupSchedule,
  DiscoverSQLInstances,
  GetDashboardData,
  PreviewSQLServerSource,
  RecommendBackupPolicy,
  RunFirstBackupVerification,
  RunOnboardingPreflight,
  SaveConfig,
  SetBackupCompress,
  SetBackupEncrypt,
  SetSkipIfUnchanged,
  SkipOnboarding,
} from '../../api/onboarding.js';
import Button from '../../components/Button.jsx';
import useAddOnce from '../../components/useAddOnce.js';
import useSqlConnection from '../../components/useSqlConnection.js';
import { hhmmFromExpression } from '../../lib/cron.js';
import { asList } from '../../lib/lists.js';
import { freeQuotaMB, policySummary, sizeNote, totalSize } from '../../lib/onboarding.js';
import { sqlServerSource } from '../../lib/sqlSource.js';
import { ChooseDatabases, Connect, Environment, Policy, Verify } from './Steps.jsx';

const STEPS = ['环境与实例', '连接认证', '选择数据库', '推荐策略', '首次备份验证'];
const CLOSE_AFTER_SUCCESS_MS = 900;

// The first-run wizard over everything else: environment and instance, connection, databases,
// the recommended policy saved as a source, and a verified first backup. Closes through
// onClose(true) after a successful verification, onClose(false) when skipped.
export default function OnboardingOverlay({ onClose }) {
  const [step, setStep] = useState(0);
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState('');
  const [preflight, setPreflight] = useState(null);
  const [instances, setInstances] = useState([]);
  const [chosen, setChosen] = useState('');
  const sql = useSqlConnection();
  const [recommendation, setRecommendation] = useState(null);
  const [schedule, setSchedule] = useState(null);
  const [fullTime, setFullTime] = useState('');
  const [diffTimes, setDiffTimes] = useState([]);
  // The times as recommended: while the fields hold them the recommendation's summary stands.
  const [recommended, setRecommended] = useState(null);
  const [note, setNote] = useState('');
  const [saved, setSaved] = useState(false);
  const [result, setResult] = useState(null);
  const addOnce = useAddOnce();
  const closeTimer = useRef(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(closeTimer.current);
    };
  }, []);

  const instance = instances.find((i) => i.name === chosen) || null;
  // The chosen instance and the account, as the connection test and the add both take them.
  const target = () => ({ server: instance.server || 'localhost', instance: instance.name, ...sql.account });

  const check = useCallback(() => {
    setError('');
    setChecking(true);
    const discovery = DiscoverSQLInstances()
      .then((list) => {
        if (!mounted.current) return;
        const found = asList(list);
        setInstances(found);
        if (found.length === 1) setChosen(found[0].name);
        else setChosen((name) => (found.some((i) => i.name === name) ? name : ''));
      })
      .catch((err) => {
        if (!mounted.current) return;
        setInstances([]);
        setChosen('');
        setError(errorText(err));
      });
    const checks = RunOnboardingPreflight()
      .then((summary) => mounted.current && setPreflight(summary || null))
      .catch((err) => {
        if (!mounted.current) return;
        setPreflight(null);
        setError(errorText(err));
      });
    Promise.allSettled([discovery, checks]).then(() => mounted.current && setChecking(false));
  }, []);
  useEffect(check, [check]);

  // Runs one step's operation: buttons off meanwhile, a failure's text as the error.
  const run = async (operation) => {
    setBusy(true);
    setError('');
    try {
      await operation();
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const next = () => {
    if (!instance) {
      setError('请选择一个实例');
      return;
    }
    setError('');
    setStep(1);
  };

  const back = () => {
    setError('');
    setStep((s) => Math.max(0, s - 1));
  };

  const connect = () => {
    if (!instance) {
      setError('请先选择一个 SQL Server 实例');
      return;
    }
    if (sql.authMissing) {
      setError('SQL 认证需要用户名和密码');
      return;
    }
    run(async () => {
      sql.showPreview(await PreviewSQLServerSource(sqlServerSource({ name: instance.name, ...target() })));
      setStep(2);
    });
  };

  const recommend = () => {
    if (!sql.selected.length) {
      setError('请选择至少一个要保护的数据库');
      return;
    }
    run(async () => {
      const size = totalSize(sql.preview, sql.selected);
      const free = freeQuotaMB(await GetDashboardData());
      const rec = (await RecommendBackupPolicy(size, -1, free)) || {};
      const full = hhmmFromExpression(rec.fullSchedule);
      const diffs = asList(rec.incrementalSchedules).map(hhmmFromExpression);
      const built = (await BuildBackupSchedule(rec.fullMode || '', full, diffs)) || {};
      setRecommendation(rec);
      setSchedule(built);
      const times = {
        fullTime: built.fullTime || full,
        diffTimes: asList(built.differentialTimes).length ? asList(built.differentialTimes) : diffs,
      };
      setRecommended(times);
      setFullTime(times.fullTime);
      setDiffTimes(times.diffTimes);
      setNote(sizeNote(size, free));
      setStep(3);
    });
  };

  const save = () =>
    run(async () => {
      const mode = (schedule && schedule.fullMode) || recommendation.fullMode || '';
      const built = (await BuildBackupSchedule(mode, fullTime, diffTimes)) || {};
      setSchedule(built);
      await addOnce(() =>
        AddSQLServerSource(
          sqlServerSource({
            name: `${instance.name} 数据库备份`,
            ...target(),
            databases: sql.selected,
            schedule: built.fullSchedule,
            incrSchedules: built.incrementalSchedules,
          }),
        ),
      );
      await SetBackupCompress(!!recommendation.compress);
      await SetBackupEncrypt(!!recommendation.encrypt);
      await SetSkipIfUnchanged(!!recommendation.skipIfUnchanged);
      await SaveConfig();
      setSaved(true);
      setStep(4);
    });

  const verify = () =>
    run(async () => {
      setResult(null);
      const answer = (await RunFirstBackupVerification()) || {};
      setResult(answer);
      if (answer.success) closeTimer.current = setTimeout(() => onClose(true), CLOSE_AFTER_SUCCESS_MS);
    });

  const skip = () => {
    setBusy(true);
    SkipOnboarding()
      .catch(() => {})
      .finally(() => onClose(false));
  };

  const off = busy || checking;
  const buttons = [
    [
      <Button key="recheck" disabled={off} running={checking} runningLabel="检查中..." onClick={check}>
        重新检查
      </Button>,
      <Button key="next" kind="primary" disabled={off || !(preflight && preflight.canContinue)} onClick={next}>
        下一步
      </Button>,
    ],
    [
      <Button key="connect" kind="primary" disabled={off} running={busy} runningLabel="连接中..." onClick={connect}>
        测试并列库
      </Button>,
    ],
    [
      <Button key="recommend" kind="primary" disabled={off} running={busy} runningLabel="生成中..." onClick={recommend}>
        生成推荐策略
      </Button>,
    ],
    [
      <Button key="save" kind="primary" disabled={off} running={busy} runningLabel="保存中..." onClick={save}>
        保存并继续
      </Button>,
    ],
    [
      <Button key="verify" kind="primary" disabled={off} running={busy} runningLabel="正在备份验证..." onClick={verify}>
        执行首次备份验证
      </Button>,
    ],
  ][step];

  return (
    <div className="fixed inset-0 z-[60] flex items-center justify-center bg-black/50">
      <div
        role="dialog"
        aria-modal="true"
        aria-label="首次保护配置"
        className="flex max-h-[90vh] w-[720px] max-w-[94vw] flex-col rounded-lg bg-white shadow-xl"
      >
        <div className="shrink-0 border-b border-gray-200 px-5 py-3">
          <h2 className="text-base font-semibold text-gray-800">首次保护配置</h2>
          <div className="mt-2 flex gap-1">
            {STEPS.map((label, i) => (
              <div
                key={label}
                title={label}
                data-done={i <= step}
                className={`h-1.5 flex-1 rounded ${i <= step ? 'bg-blue-600' : 'bg-gray-200'}`}
              />
            ))}
          </div>
          <div className="mt-1 text-xs text-gray-500">{`${step + 1}/5 · ${STEPS[step]}`}</div>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4 text-sm">
          {step === 0 && (
            <Environment
              preflight={preflight}
              checking={checking}
              instances={instances}
              chosen={chosen}
              setChosen={setChosen}
              disabled={off}
            />
          )}
          {step === 1 && (
            <Connect
              instance={instance}
              auth={sql.auth}
              setAuth={sql.setAuth}
              user={sql.user}
              setUser={sql.setUser}
              password={sql.password}
              setPassword={sql.setPassword}
            />
          )}
          {step === 2 && (
            <ChooseDatabases
              preview={sql.preview || {}}
              databases={sql.databases}
              chosen={sql.selected}
              setChosen={sql.setSelected}
            />
          )}
          {step === 3 && (
            <Policy
              summary={policySummary({
                summary: recommendation && recommendation.summary,
                mode: (schedule && schedule.fullMode) || (recommendation && recommendation.fullMode),
                recommended,
                fullTime,
                diffTimes,
              })}
              mode={(schedule && schedule.fullMode) || (recommendation && recommendation.fullMode)}
              note={note}
              fullTime={fullTime}
              setFullTime={setFullTime}
              diffTimes={diffTimes}
              setDiffTimes={setDiffTimes}
              disabled={off}
            />
          )}
          {step === 4 && <Verify saved={saved} result={result} />}
          {error && (
            <div role="alert" className="mt-3 whitespace-pre-wrap rounded border [overflow-wrap:anywhere] border-red-200 bg-red-50 px-3 py-2 text-red-700">
              {error}
            </div>
          )}
        </div>
        <div className="flex shrink-0 items-center justify-between border-t border-gray-200 px-5 py-3">
          <button type="button" disabled={off} onClick={skip} className="text-sm text-gray-500 hover:text-gray-700 disabled:opacity-50">
            暂时跳过
          </button>
          <div className="flex gap-2">
            {step >= 1 && step <= 3 && (
              <Button disabled={off} onClick={back}>
                上一步
              </Button>
            )}
            {buttons}
          </div>
        </div>
      </div>
    </div>
  );
}
