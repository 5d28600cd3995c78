export default function StoragePage() {
  return <h1 className="text-xl font-semibold text-gray-800">存储设置</h1>;
}
