export default function AuditPage() {
  return <h1 className="text-xl font-semibold text-gray-800">操作审计</h1>;
}
