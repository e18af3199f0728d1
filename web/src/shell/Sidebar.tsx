// The workspace sidebar: brand, search, the two navigation groups and the account button.
import type { ReactNode } from "react";
import type { WorkspaceSection } from "../lib/workspace";
import { BrandMark } from "../components/BrandMark";
import { BrandWordmark } from "../components/BrandWordmark";
import { HelpIcon, HomeIcon, NotesIcon, SearchIcon, SettingsIcon, SidebarIcon } from "../components/icons";
import { searchKeyHint } from "../lib/platformWords";
import { useAuthStore } from "../stores/authStore";
import { accountName, avatarLetter } from "./shellStore";

export interface SidebarProps {
  activeSection: WorkspaceSection;
  onSectionChange(section: WorkspaceSection): void;
  onSearch(): void;
  collapsed: boolean;
  onCollapse(): void;
  onAccount(): void;
}

function NavItem(props: {
  section: WorkspaceSection;
  label: string;
  icon: ReactNode;
  active: WorkspaceSection;
  onSelect(section: WorkspaceSection): void;
}) {
  const current = props.section === props.active;
  return (
    <li>
      <button
        type="button"
        className={`sidebar__item${current ? " sidebar__item--current" : ""}`}
        title={props.label}
        aria-current={current ? "page" : undefined}
        onClick={() => props.onSelect(props.section)}
      >
        {props.icon}
        <span className="sidebar__label">{props.label}</span>
      </button>
    </li>
  );
}

export function Sidebar(props: SidebarProps) {
  const user = useAuthStore((s) => s.user);
  const name = accountName(user);
  const nav = { active: props.activeSection, onSelect: props.onSectionChange };
  return (
    <aside className={`sidebar${props.collapsed ? " sidebar--collapsed" : ""}`}>
      <div className="sidebar__brand">
        {props.collapsed ? <BrandMark size={28} /> : <BrandWordmark />}
        {!props.collapsed && (
          <button type="button" className="icon-button" aria-label="Collapse sidebar" title="Collapse sidebar" onClick={props.onCollapse}>
            <SidebarIcon />
          </button>
        )}
      </div>

      <button type="button" className="sidebar__search" title="Search notes" onClick={props.onSearch}>
        <SearchIcon size={16} />
        <span className="sidebar__label">Search notes</span>
        <kbd className="sidebar__label sidebar__kbd">{searchKeyHint()}</kbd>
      </button>

      <nav aria-label="Main navigation">
        <ul className="sidebar__list">
          <NavItem section="home" label="Home" icon={<HomeIcon />} {...nav} />
          <NavItem section="notes" label="My notes" icon={<NotesIcon />} {...nav} />
        </ul>
      </nav>

      <div className="sidebar__spacer" />

      <nav aria-label="Preferences">
        <ul className="sidebar__list">
          <NavItem section="help" label="Help & shortcuts" icon={<HelpIcon />} {...nav} />
          <NavItem section="settings" label="Settings" icon={<SettingsIcon />} {...nav} />
        </ul>
      </nav>

      <button type="button" className="sidebar__account" title="Account settings" onClick={props.onAccount}>
        <span className="sidebar__avatar" aria-hidden="true">
          {avatarLetter(name)}
        </span>
        <span className="sidebar__label sidebar__account-name">{name}</span>
      </button>
    </aside>
  );
}
