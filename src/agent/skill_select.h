// Skill selection: after the first response of a request, one small non-streaming request picks
// the skills that fit the task; their content is then kept active in the working memory. Every
// failure is logged and leaves the conversation without active skills. The request is metered as a
// service request.
//
// Thread-safety: free functions; activateSkills writes the given working memory, which belongs to
// the calling run.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt/skill.h"
#include "agent/workmem/workmem.h"
#include "core/context.h"
#include "provider/provider.h"

namespace orvex::agent {

std::string buildSkillContext(std::string_view request, std::string_view reasoning, std::string_view content,
                              const std::vector<provider::ToolCall>& calls);
std::string summarizeArgs(std::string_view arguments);
std::string buildCompactCatalog(const std::vector<prompt::Skill>& skills);
std::vector<std::string> selectSkills(const Context& ctx, provider::Provider& p, const std::string& model,
                                      const std::string& skillContext, const std::vector<prompt::Skill>& skills);
void activateSkills(workmem::WorkingMemory& wm, const std::vector<prompt::Skill>& skills,
                    const std::vector<std::string>& names);

}  // namespace orvex::agent
