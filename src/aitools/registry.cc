#include "aitools/args.h"
#include "aitools/tool_set.h"

namespace quillo::aitools {

namespace {

class PartsTool : public Tool {
 public:
  explicit PartsTool(ToolParts p) : p_(std::move(p)) {}
  std::string Description() const override { return p_.description; }
  base::Json InputSchema() const override { return p_.schema(); }
  std::string Name() const override { return p_.name; }
  base::Result<std::string> Run(const base::Context& ctx, std::string_view args, ToolContext tc) const override {
    return p_.run(ctx, Decode(args), tc);
  }

 private:
  const ToolParts p_;
};

}  // namespace

std::shared_ptr<const Tool> MakeTool(ToolParts parts) { return std::make_shared<PartsTool>(std::move(parts)); }

Registry NewRegistry() {
  Registry r;
  for (auto make : {GetTerminalContextTool, ListSessionsTool, BashSshTool, BashLocalTool, ReadSftpTool, WriteSftpTool,
                    InvokeAppFeatureTool, ListContainersTool, InspectContainerTool, ListImagesTool,
                    ContainerActionTool, TransferFileTool, SaveMemoryTool, RecallMemoryTool, DeleteMemoryTool,
                    DbSchemaTool, DbDescribeTableTool, DbQueryTool, RedisCommandTool, GetDbContextTool, SetSqlTool}) {
    r.Register(make());
  }
  return r;
}

}  // namespace quillo::aitools
