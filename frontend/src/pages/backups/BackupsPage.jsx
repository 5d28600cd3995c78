export default function BackupsPage() {
  return <h1 className="text-xl font-semibold text-gray-800">备份管理</h1>;
}
