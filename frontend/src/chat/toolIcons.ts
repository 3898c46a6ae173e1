// The icon of each tool, shared by the message list and the confirmation dialog; tools without
// one of their own (MCP tools among them) get the wrench.
import {
  Bot,
  Brain,
  FilePen,
  FilePlus,
  FileText,
  FolderOpen,
  Globe,
  Link,
  ListChecks,
  MessageCircleQuestion,
  Search,
  Terminal,
  Wrench,
  type LucideIcon,
} from 'lucide-react';

const toolIcons: Readonly<Record<string, LucideIcon>> = {
  read: FileText,
  write: FilePlus,
  edit: FilePen,
  list: FolderOpen,
  search: Search,
  exec: Terminal,
  web_search: Globe,
  fetch: Link,
  plan: ListChecks,
  recall: Brain,
  ask: MessageCircleQuestion,
  subagent: Bot,
};

export function toolIcon(name: string): LucideIcon {
  return Object.hasOwn(toolIcons, name) ? toolIcons[name]! : Wrench;
}
