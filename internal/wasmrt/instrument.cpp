#include "internal/wasmrt/instrument.h"

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/cast.h"
#include "wabt/error.h"
#include "wabt/feature.h"
#include "wabt/ir.h"
#include "wabt/stream.h"

namespace marbulon::wasmrt {

namespace {

using namespace wabt;

// The counter's decrement and test, in front of a function's or a loop's
// body: fuel -= 1; if (fuel == 0) fuel = marbulon.fuel().
void Prepend(ExprList& body, Index global, Index fuel_func) {
  ExprList seq;
  seq.push_back(std::make_unique<GlobalGetExpr>(Var(global, Location())));
  seq.push_back(std::make_unique<ConstExpr>(Const::I32(0xffffffffu)));
  seq.push_back(std::make_unique<BinaryExpr>(Opcode::I32Add));
  seq.push_back(std::make_unique<GlobalSetExpr>(Var(global, Location())));
  seq.push_back(std::make_unique<GlobalGetExpr>(Var(global, Location())));
  seq.push_back(std::make_unique<ConvertExpr>(Opcode::I32Eqz));
  auto cond = std::make_unique<IfExpr>();
  cond->true_.exprs.push_back(std::make_unique<CallExpr>(Var(fuel_func, Location())));
  cond->true_.exprs.push_back(std::make_unique<GlobalSetExpr>(Var(global, Location())));
  seq.push_back(std::move(cond));
  body.splice(body.begin(), seq);
}

void ShiftVar(Var& v) {
  if (v.is_index()) v.set_index(v.index() + 1);
}

// Walks a body: function numbers move up by one (shift: the new import is
// number 0) or every loop gets the counter at its head (loops).
void Walk(ExprList& list, Index global, bool shift, bool loops) {
  for (Expr& e : list) {
    switch (e.type()) {
      case ExprType::Call: if (shift) ShiftVar(cast<CallExpr>(&e)->var); break;
      case ExprType::ReturnCall: if (shift) ShiftVar(cast<ReturnCallExpr>(&e)->var); break;
      case ExprType::RefFunc: if (shift) ShiftVar(cast<RefFuncExpr>(&e)->var); break;
      case ExprType::Block: Walk(cast<BlockExpr>(&e)->block.exprs, global, shift, loops); break;
      case ExprType::Loop: {
        auto* l = cast<LoopExpr>(&e);
        Walk(l->block.exprs, global, shift, loops);
        if (loops) Prepend(l->block.exprs, global, 0);
        break;
      }
      case ExprType::If: {
        auto* i = cast<IfExpr>(&e);
        Walk(i->true_.exprs, global, shift, loops);
        Walk(i->false_, global, shift, loops);
        break;
      }
      case ExprType::Try: {
        auto* t = cast<TryExpr>(&e);
        Walk(t->block.exprs, global, shift, loops);
        for (auto& c : t->catches) Walk(c.exprs, global, shift, loops);
        break;
      }
      default: break;
    }
  }
}

bool Plain(Type t, ValType* out) {
  switch (t) {
    case Type::I32: *out = ValType::I32; return true;
    case Type::I64: *out = ValType::I64; return true;
    case Type::F32: *out = ValType::F32; return true;
    case Type::F64: *out = ValType::F64; return true;
    default: return false;
  }
}

ExportInfo::Kind KindOf(ExternalKind k) {
  switch (k) {
    case ExternalKind::Func: return ExportInfo::Func;
    case ExternalKind::Memory: return ExportInfo::Memory;
    case ExternalKind::Table: return ExportInfo::Table;
    case ExternalKind::Global: return ExportInfo::Global;
    default: return ExportInfo::Other;
  }
}

}  // namespace

bool Instrument(const uint8_t* data, size_t size, Instrumented* out, std::string* err, bool fuel) {
  Errors errors;
  Features features;
  Module m;
  ReadBinaryOptions ro(features, nullptr, /*read_debug_names=*/false, /*stop_on_first_error=*/true,
                       /*fail_on_custom_section_error=*/false);
  if (Failed(ReadBinaryIr("module", data, size, ro, &errors, &m))) {
    *err = errors.empty() ? std::string("malformed module") : errors.front().message;
    return false;
  }
  out->has_imports = !m.imports.empty();
  out->has_start = !m.starts.empty();
  if (!m.memories.empty()) {
    out->has_memory = true;
    out->initial_pages = static_cast<uint32_t>(m.memories[0]->page_limits.initial);
  }
  for (const Export* e : m.exports) {
    ExportSig s;
    s.name = e->name;
    s.kind = KindOf(e->kind);
    if (e->kind == ExternalKind::Func) {
      const Func* f = m.GetFunc(e->var);
      if (!f) {
        *err = "export " + e->name + " names no function";
        return false;
      }
      for (Type t : f->decl.sig.param_types) {
        ValType v;
        if (Plain(t, &v)) s.params.push_back(v); else s.plain = false;
      }
      for (Type t : f->decl.sig.result_types) {
        ValType v;
        if (Plain(t, &v)) s.results.push_back(v); else s.plain = false;
      }
    }
    out->exports.push_back(std::move(s));
  }

  // The counter: a mutable global after the module's own, so no global
  // number moves.
  auto gfield = std::make_unique<GlobalModuleField>();
  gfield->global.type = Type::I32;
  gfield->global.mutable_ = true;
  gfield->global.init_expr.push_back(std::make_unique<ConstExpr>(Const::I32(kFuelRefill)));
  m.AppendField(std::move(gfield));
  const Index global = static_cast<Index>(m.globals.size() - 1);
  out->fuel_global = global;

  // The host's check: () -> i32, a new type after the others, imported as
  // function 0, so every function number moves up by one.
  auto tfield = std::make_unique<TypeModuleField>();
  auto ft = std::make_unique<FuncType>();
  ft->sig.result_types.push_back(Type::I32);
  tfield->type = std::move(ft);
  m.AppendField(std::move(tfield));
  const Index type = static_cast<Index>(m.types.size() - 1);

  for (Func* f : m.funcs) Walk(f->exprs, global, true, false);  // numbers first; loops below
  for (Export* e : m.exports)
    if (e->kind == ExternalKind::Func) ShiftVar(e->var);
  for (Var* s : m.starts) ShiftVar(*s);
  for (ElemSegment* seg : m.elem_segments)
    for (ExprList& l : seg->elem_exprs) Walk(l, global, true, false);
  for (Global* g : m.globals) Walk(g->init_expr, global, true, false);

  auto imp = std::make_unique<FuncImport>();
  imp->module_name = "marbulon";
  imp->field_name = "fuel";
  imp->func.decl.has_func_type = true;
  imp->func.decl.type_var = Var(type, Location());
  imp->func.decl.sig.result_types.push_back(Type::I32);
  m.AppendField(std::make_unique<ImportModuleField>(std::move(imp)));
  // AppendField put the import's function last; it is number 0.
  Func* fuel_fn = m.funcs.back();
  m.funcs.pop_back();
  m.funcs.insert(m.funcs.begin(), fuel_fn);

  for (Index i = m.num_func_imports; fuel && i < m.funcs.size(); ++i) {
    Func* f = m.funcs[i];
    Walk(f->exprs, global, false, true);
    Prepend(f->exprs, global, 0);
  }

  MemoryStream stream;
  WriteBinaryOptions wo(features, /*canonicalize_lebs=*/true, /*relocatable=*/false, /*write_debug_names=*/false);
  if (Failed(WriteBinaryModule(&stream, &m, wo))) {
    *err = "could not write the instrumented module";
    return false;
  }
  out->wasm = stream.output_buffer().data;
  return true;
}

}  // namespace marbulon::wasmrt
