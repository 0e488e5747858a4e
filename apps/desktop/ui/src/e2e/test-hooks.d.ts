declare module "praxle-test-hooks" {
  export function installTestHooks(): void;
}
