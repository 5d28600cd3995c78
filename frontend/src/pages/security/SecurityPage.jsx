export default function SecurityPage() {
  return <h1 className="text-xl font-semibold text-gray-800">安全告警</h1>;
}
