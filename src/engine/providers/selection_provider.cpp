/*
 * Both request methods resolve the request's selection through the pool into a client and a bare
 * model id, then forward a copy of the parameters to that client.
 */
#include "engine/providers/pool.h"

namespace orvex::providers {

Result<std::pair<Resolved, provider::ChatParams>> SelectionProvider::resolve(const provider::ChatParams& params) const {
  // selectionFunc_ is asked again for each request that names no model, so a changed choice
  // applies from the next request on.
  std::string selection = !params.Model.empty() ? params.Model : (selectionFunc_ ? selectionFunc_() : std::string());
  auto r = pool_->ResolveSelection(selection);
  if (!r) return Fail(r.error());
  provider::ChatParams p = params;
  p.Model = r->ModelID;
  return std::pair{std::move(*r), std::move(p)};
}

Result<provider::ChatResponse> SelectionProvider::Chat(const Context& ctx, const provider::ChatParams& params) {
  auto r = resolve(params);
  if (!r) return Fail(r.error());
  return r->first.Client->Chat(ctx, r->second);
}

Result<provider::ChatResponse> SelectionProvider::ChatStream(const Context& ctx, const provider::ChatParams& params,
                                                             const provider::StreamCallback& cb) {
  auto r = resolve(params);
  if (!r) return Fail(r.error());
  return r->first.Client->ChatStream(ctx, r->second, cb);
}

}  // namespace orvex::providers
