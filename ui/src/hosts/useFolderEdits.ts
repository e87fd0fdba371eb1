// The sidebar's two folder fields: a new folder's name (at the top level or inside a folder) and
// a folder's rename. Enter or leaving the field commits, Escape cancels; an empty or unchanged
// name changes nothing.

import { useRef, useState } from "react";
import type { FolderEntry } from "../bridge";
import { useHostLibrary } from "../stores/hostLibrary";

export interface NewFolderField {
  /** The parent folder's id, "" for the top level. */
  parent: string;
  text: string;
}

export interface RenameField {
  id: string;
  text: string;
}

export function useFolderEdits(folders: readonly FolderEntry[], expand: (folderId: string) => void, failed: (error: unknown) => void) {
  const [newFolder, setNewFolder] = useState<NewFolderField | null>(null);
  const [rename, setRename] = useState<RenameField | null>(null);

  function commitNewFolder() {
    if (!newFolder) return;
    const name = newFolder.text.trim();
    const parent = newFolder.parent === "" ? null : newFolder.parent;
    setNewFolder(null);
    if (name === "") return;
    if (parent !== null) expand(parent);
    useHostLibrary.getState().createFolder(name, parent).catch(failed);
  }

  // Enter commits and then the field's blur would commit again; the ref sees the first commit.
  const renameRef = useRef(rename);
  renameRef.current = rename;
  function commitRename() {
    const current = renameRef.current;
    if (!current) return;
    renameRef.current = null;
    const name = current.text.trim();
    const folder = folders.find((entry) => entry.id === current.id);
    setRename(null);
    if (name === "" || !folder || name === folder.name) return;
    useHostLibrary.getState().renameFolder(folder.id, name).catch(failed);
  }

  return { newFolder, setNewFolder, rename, setRename, commitNewFolder, commitRename };
}
