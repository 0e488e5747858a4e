// A worker loaded from its own same-origin asset, as the code editor's workers are.
self.onmessage = (message: MessageEvent<string>) => {
  self.postMessage(`worker got ${message.data}`);
};
