// Ordinary builds have no test hooks.
export function installTestHooks() {}
