import {
  AuditIcon,
  BackupsIcon,
  OverviewIcon,
  SecurityIcon,
  SourcesIcon,
  StorageIcon,
} from './icons.jsx';

// The sidebar's items in their order; any other key shows the overview.
export const NAV_ITEMS = [
  { key: 'dashboard', label: '概览', Icon: OverviewIcon },
  { key: 'sources', label: '数据源', Icon: SourcesIcon },
  { key: 'backups', label: '备份管理', Icon: BackupsIcon },
  { key: 'storage', label: '存储设置', Icon: StorageIcon },
  { key: 'security', label: '安全告警', Icon: SecurityIcon },
  { key: 'audit', label: '操作审计', Icon: AuditIcon },
];

export function pageKey(key) {
  return NAV_ITEMS.some((item) => item.key === key) ? key : 'dashboard';
}
