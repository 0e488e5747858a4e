import {
  Folder,
  FolderGit2,
  FolderOpen,
  GitBranch,
  GitPullRequest,
  House,
  ListTodo,
  MessagesSquare,
  Puzzle,
  Server,
  Settings,
  Users,
} from "lucide-react";
import type { ReactNode } from "react";
import { NavLink } from "react-router-dom";
import { useApp } from "../state/AppProvider";
import { BrandMark } from "./BrandMark";

function NavItem({ to, icon, label, title }: { to: string; icon: ReactNode; label: string; title?: string }) {
  return (
    <NavLink
      to={to}
      end={to === "/"}
      className={({ isActive }) => `nav-item${isActive ? " active" : ""}`}
      title={title ?? label}
      aria-label={label}
    >
      <span className="nav-icon" aria-hidden="true">
        {icon}
      </span>
      <span className="nav-label">{label}</span>
    </NavLink>
  );
}

const ICON = 17;

export function Sidebar() {
  const { active } = useApp();
  return (
    <nav className="sidebar" aria-label="Praxle">
      <BrandMark />
      <div className="nav-group">
        <NavItem to="/" icon={<House size={ICON} />} label="Home" />
      </div>
      <div className="nav-group">
        {active ? (
          <div className="nav-heading nav-workspace" title={active.root_path}>
            {active.is_git_repo ? <FolderGit2 size={13} /> : <Folder size={13} />}
            <span className="nav-heading-text">{active.name}</span>
          </div>
        ) : (
          <div className="nav-heading">
            <span className="nav-heading-text">Workspace</span>
          </div>
        )}
        {active ? (
          <>
            <NavItem to="/workspace" icon={<MessagesSquare size={ICON} />} label="Chat & files" />
            {active.git_enabled && <NavItem to="/git" icon={<GitBranch size={ICON} />} label="Git" />}
            {active.git_enabled && <NavItem to="/github" icon={<GitPullRequest size={ICON} />} label="GitHub" />}
            <NavItem to="/queue" icon={<ListTodo size={ICON} />} label="Queue" title="This workspace's task queue" />
          </>
        ) : (
          <NavItem to="/" icon={<FolderOpen size={ICON} />} label="Open a folder" title="Open a folder to work in" />
        )}
      </div>
      <div className="nav-group">
        <div className="nav-heading">
          <span className="nav-heading-text">All workspaces</span>
        </div>
        <NavItem to="/models" icon={<Server size={ICON} />} label="Models" />
        <NavItem to="/team" icon={<Users size={ICON} />} label="Team" />
        <NavItem to="/skills" icon={<Puzzle size={ICON} />} label="Skills" />
      </div>
      <div className="nav-group nav-bottom">
        <NavItem to="/settings" icon={<Settings size={ICON} />} label="Settings" />
      </div>
    </nav>
  );
}
