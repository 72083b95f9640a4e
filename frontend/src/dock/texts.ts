// The texts of the bottom dock, its file editors and its log views, both languages.

import type { TextTable } from "../i18n/tables";

export const dockTextsZh: TextTable = {
  "editor.save": "保存",
  "editor.empty": "空文件",
  "editor.imageError": "无法预览此图片",
  "editor.discardConfirm": "“{name}”有未保存的修改，仍要关闭吗？",
  "editor.findPlaceholder": "查找",
  "editor.replacePlaceholder": "替换",
  "editor.replace": "替换",
  "editor.replaceAll": "全部替换",
  "editor.matchCase": "区分大小写",
  "editor.findPrev": "上一个匹配",
  "editor.findNext": "下一个匹配",
  "editor.closeFind": "关闭（Esc）",
  "editor.toggleReplace": "切换替换",
  "dock.open": "展开底部面板",
  "dock.collapse": "收起底部面板",
  "clogs.follow": "跟随最新",
  "clogs.copy": "复制全部日志",
  "clogs.ended": "日志流已结束",
  "clogs.error": "日志流出错",
};

export const dockTextsEn: TextTable = {
  "editor.save": "Save",
  "editor.empty": "Empty file",
  "editor.imageError": "Unable to preview this image",
  "editor.discardConfirm": '"{name}" has unsaved changes. Close anyway?',
  "editor.findPlaceholder": "Find",
  "editor.replacePlaceholder": "Replace",
  "editor.replace": "Replace",
  "editor.replaceAll": "Replace All",
  "editor.matchCase": "Match Case",
  "editor.findPrev": "Previous Match",
  "editor.findNext": "Next Match",
  "editor.closeFind": "Close (Esc)",
  "editor.toggleReplace": "Toggle replace",
  "dock.open": "Open bottom dock",
  "dock.collapse": "Collapse bottom dock",
  "clogs.follow": "Follow latest",
  "clogs.copy": "Copy all logs",
  "clogs.ended": "Log stream ended",
  "clogs.error": "Log stream error",
};
