// The open chat's header: the model it runs on (the team's leader, or the picked model), the
// brainstorm badge, the attached skills, and a chat whose server was removed.
import { Lightbulb } from "lucide-react";
import { Link } from "react-router-dom";
import type { ModelChoice } from "../../data/ModelPicker";
import { ModelPicker } from "../../data/ModelPicker";
import type { ChatSession, ModelRef, Provider } from "../../types";
import { SkillsMenu } from "./controls";
import type { ChatDefaults } from "./useChat";

export function ChatHeader({
  leader,
  providers,
  teamLoaded,
  active,
  settings,
  chatKey,
  pickedModel,
  onPickModel,
  streaming,
  modelName,
  onStopBrainstorming,
  onChangeSkills,
}: {
  leader: ModelRef | null;
  providers: Provider[];
  teamLoaded: boolean;
  active: ChatSession | null;
  settings: ChatDefaults;
  chatKey: string;
  pickedModel: ModelChoice | null;
  onPickModel: (choice: ModelChoice) => void;
  streaming: boolean;
  modelName: (ref: ModelRef) => string;
  onStopBrainstorming: () => void;
  onChangeSkills: (skills: string[]) => Promise<boolean>;
}) {
  const movedFromLeader =
    leader && active && (active.provider_id !== leader.provider_id || active.model_id !== leader.model_id);
  const server = leader ? providers.find((p) => p.id === leader.provider_id) : undefined;
  return (
    <header className="chat-header">
      {leader ? (
        <span
          className="chat-leader"
          title="Chats in a workspace use the team's leader, which hands jobs to the workers"
        >
          {modelName(leader)} on {server?.name ?? "a removed server"} <Link to="/team">Change</Link>
        </span>
      ) : (
        teamLoaded && <ModelPicker value={pickedModel} onChange={onPickModel} disabled={streaming} />
      )}
      {movedFromLeader && active && (
        <span className="hint">
          This chat ran on{" "}
          {active.provider_id
            ? modelName({ provider_id: active.provider_id, model_id: active.model_id })
            : active.model_id}
          . Your next message moves it to the leader.
        </span>
      )}
      {settings.mode === "brainstorm" && (
        <>
          <span className="badge brainstorm" title="Praxle guides this chat towards an agreed design before any code">
            <Lightbulb size={13} aria-hidden="true" /> Brainstorming
          </span>
          <button type="button" className="link-button" title="Back to a normal chat" onClick={onStopBrainstorming}>
            Stop brainstorming
          </button>
        </>
      )}
      <SkillsMenu chatKey={chatKey} attached={settings.skills} onChange={onChangeSkills} />
      {active && !active.provider_id && (
        <span className="hint warning">This chat's provider was deleted; pick another model.</span>
      )}
    </header>
  );
}
