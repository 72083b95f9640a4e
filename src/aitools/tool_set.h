// The session tools, one factory each, grouped by the file that builds them; NewRegistry
// puts them in their fixed order.
#pragma once

#include <memory>

#include "aitools/tool.h"

namespace quillo::aitools {

// terminal_tools.cc
std::shared_ptr<const Tool> GetTerminalContextTool();
std::shared_ptr<const Tool> ListSessionsTool();
std::shared_ptr<const Tool> BashSshTool();
std::shared_ptr<const Tool> BashLocalTool();
std::shared_ptr<const Tool> InvokeAppFeatureTool();
// file_tools.cc
std::shared_ptr<const Tool> ReadSftpTool();
std::shared_ptr<const Tool> WriteSftpTool();
std::shared_ptr<const Tool> TransferFileTool();
// container_tools.cc
std::shared_ptr<const Tool> ListContainersTool();
std::shared_ptr<const Tool> InspectContainerTool();
std::shared_ptr<const Tool> ListImagesTool();
std::shared_ptr<const Tool> ContainerActionTool();
// memory_tools.cc
std::shared_ptr<const Tool> SaveMemoryTool();
std::shared_ptr<const Tool> RecallMemoryTool();
std::shared_ptr<const Tool> DeleteMemoryTool();
// db_tools.cc
std::shared_ptr<const Tool> DbSchemaTool();
std::shared_ptr<const Tool> DbDescribeTableTool();
std::shared_ptr<const Tool> DbQueryTool();
std::shared_ptr<const Tool> RedisCommandTool();
std::shared_ptr<const Tool> GetDbContextTool();
std::shared_ptr<const Tool> SetSqlTool();

// A tool made of its parts: a name, a description, a schema builder and a run function.
struct ToolParts {
  std::string name;
  std::string description;
  base::Json (*schema)();
  base::Result<std::string> (*run)(const base::Context& ctx, const base::Json& args, const ToolContext& tc);
};
std::shared_ptr<const Tool> MakeTool(ToolParts parts);

}  // namespace quillo::aitools

namespace quillo::aitools {
// file_tools.cc, for tests: "~" against the home folder, then slash-wise cleaning.
std::string ResolveRemotePath(const std::string& path, const ToolContext& tc);
std::string SliceLines(const std::string& text, std::int64_t offset, std::int64_t limit);
}  // namespace quillo::aitools
