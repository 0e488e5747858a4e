// The public skill library the Skills page offers: its pack name and its Git address, which the
// build sets (PRAXLE_SKILL_LIBRARY_URL, the same value the back end ranks first). A build that
// names no address offers no library.
declare const __PRAXLE_SKILL_LIBRARY_URL__: string;

export const SKILL_LIBRARY_URL: string = __PRAXLE_SKILL_LIBRARY_URL__;
export const SKILL_LIBRARY_PACK = "superpowers";
export const ESSENTIALS_PACK = "praxle-essentials";
/** The skill the chat's /brainstorm command uses. */
export const BRAINSTORMING_SKILL = "brainstorming";
