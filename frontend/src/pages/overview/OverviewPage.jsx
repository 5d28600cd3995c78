export default function OverviewPage() {
  return <h1 className="text-xl font-semibold text-gray-800">概览</h1>;
}
