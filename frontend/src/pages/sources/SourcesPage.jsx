export default function SourcesPage() {
  return <h1 className="text-xl font-semibold text-gray-800">数据源</h1>;
}
