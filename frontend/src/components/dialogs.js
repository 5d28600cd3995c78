// The web view's own modal boxes: confirmations before an operation, and input checks that block
// a submit.
export function confirmBox(text) {
  return window.confirm(text);
}

export function alertBox(text) {
  window.alert(text);
}
