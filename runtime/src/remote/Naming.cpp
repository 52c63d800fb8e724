/*
 * Builds names for the CORBA naming service, binds objects under them at several servers and
 * searches for them again. NamingBinder keeps a record of each binding it made, tied to its server
 * by index, and uses these records to take the bindings back. A system exception marks a server as
 * down, and from then on binding and unbinding pass it over; a user exception affects only the
 * name at hand. The mutex is taken in bind, unbind and unbindAll and covers the remote calls too,
 * while the private helpers rely on it being held.
 */
#include "Naming.h"

#include <omniORB4/omniORB.h>

namespace rtm_remote
{
  namespace
  {
    std::string trim(const std::string& s)
    {
      const auto first = s.find_first_not_of(" \t\r\n");
      if (first == std::string::npos)
        return {};
      const auto last = s.find_last_not_of(" \t\r\n");
      return s.substr(first, last - first + 1);
    }

    const char* exceptionName(const CORBA::Exception& e)
    {
      return e._name();
    }

    // Contexts are walked one step at a time, and the naming service takes a sequence even for one
    // component.
    CosNaming::Name single(const CosNaming::NameComponent& component)
    {
      CosNaming::Name name;
      name.length(1);
      name[0] = component;
      return name;
    }

    // An empty kind adds no dot, so a component with id "a" and no kind reads "a", not "a.".
    std::string componentText(const CosNaming::NameComponent& c)
    {
      std::string text(c.id.in());
      if (c.kind.in()[0] != '\0')
        text += std::string(".") + c.kind.in();
      return text;
    }
  } // namespace

  std::vector<std::string> splitList(const std::string& text, char separator)
  {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    // The loop also visits the piece after a final separator, but empty and blank pieces are
    // dropped: "a, ,b," gives "a" and "b".
    while (start <= text.size())
    {
      auto end = text.find(separator, start);
      if (end == std::string::npos)
        end = text.size();
      std::string item = trim(text.substr(start, end - start));
      if (!item.empty())
        out.push_back(item);
      start = end + 1;
    }
    return out;
  }

  std::string withPort(const std::string& server)
  {
    std::string s = trim(server);
    if (s.empty())
      s = "localhost";
    // An IPv6 literal is bracketed: [::1]:2809.
    const auto close = s.rfind(']');
    const auto colon = s.rfind(':');
    // A colon before the closing bracket belongs to the IPv6 address. In "[::1]" the last colon is
    // at 2 and the bracket at 4, so the port is added; in "[::1]:99" the colon at 5 comes after it
    // and the text stays as it is.
    if (colon == std::string::npos || (close != std::string::npos && colon < close))
      s += ":" + std::to_string(kDefaultNamingPort);
    return s;
  }

  // The caller owns the returned reference and must release it or put it in a _var. A timeout of 0
  // sets no limit on this reference.
  CosNaming::NamingContext_ptr nameService(CORBA::ORB_ptr orb, const std::string& server,
                                           unsigned timeout_ms)
  {
    const std::string loc = "corbaloc:iiop:" + withPort(server) + "/NameService";
    CORBA::Object_var object = orb->string_to_object(loc.c_str());
    // Unchecked: a checked narrow would already talk to the server, unbounded.
    CosNaming::NamingContext_ptr root = CosNaming::NamingContext::_unchecked_narrow(object);
    if (timeout_ms > 0)
      omniORB::setClientCallTimeout(root, timeout_ms);
    return root;
  }

  std::string expandFormat(const std::string& format, const NameFields& fields)
  {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i)
    {
      // A '%' at the very end has no field letter after it and is copied as it stands; this test
      // also keeps the ++i below inside the string.
      if (format[i] != '%' || i + 1 == format.size())
      {
        out += format[i];
        continue;
      }
      const char field = format[++i];
      switch (field)
      {
      case 'h': out += fields.host; break;
      case 'n': out += fields.instance; break;
      case 't':
      case 'm': out += fields.type; break;
      case 'M': out += fields.manager; break;
      case 'p': out += std::to_string(fields.pid); break;
      case '%': out += '%'; break;
      // An unknown field stays visible in the result: "%x" comes out as "%x".
      default:
        out += '%';
        out += field;
      }
    }
    return out;
  }

  // Empty segments vanish in splitList, so "a//b" has two components and an empty path gives a
  // name of length 0, which bind has to skip.
  CosNaming::Name toName(const std::string& path)
  {
    const std::vector<std::string> parts = splitList(path, '/');
    CosNaming::Name name;
    name.length(static_cast<CORBA::ULong>(parts.size()));
    for (CORBA::ULong i = 0; i < name.length(); ++i)
    {
      const std::string& part = parts[i];
      const auto dot = part.rfind('.');
      // A dot at position 0 would leave an empty id, so ".rtc" becomes an id without a kind.
      if (dot == std::string::npos || dot == 0)
      {
        name[i].id = part.c_str();
        name[i].kind = "";
      }
      else
      {
        // The temporary string lives until the end of the statement, and assigning a const char*
        // copies the text, so nothing dangles.
        name[i].id = part.substr(0, dot).c_str();
        name[i].kind = part.substr(dot + 1).c_str();
      }
    }
    return name;
  }

  std::string toString(const CosNaming::Name& name)
  {
    std::string out;
    for (CORBA::ULong i = 0; i < name.length(); ++i)
    {
      if (i)
        out += '/';
      out += componentText(name[i]);
    }
    return out;
  }

  NamingBinder::NamingBinder(CORBA::ORB_ptr orb, const std::string& servers, unsigned timeout_ms,
                             std::ostream& log)
    : log_(log)
  {
    // The list of servers is filled only here and never reordered, which keeps the server index in
    // each Binding valid. No server is contacted yet; one that is unreachable shows up at the
    // first bind.
    for (const std::string& entry : splitList(servers))
    {
      Server server;
      server.address = withPort(entry);
      server.root = nameService(orb, server.address, timeout_ms);
      servers_.push_back(std::move(server));
    }
  }

  NamingBinder::~NamingBinder()
  {
    unbindAll();
  }

  void NamingBinder::markDown(Server& server, const char* what)
  {
    server.down = true;
    log_ << "naming service " << server.address << " not reachable (" << what
         << "): going on without it" << std::endl;
  }

  // Expects a name with at least one component, since length() - 1 is unsigned and would wrap on
  // an empty one. Returns false when a step on the way is bound to something other than a context;
  // other failures leave as exceptions for bind to sort out.
  bool NamingBinder::bindOne(Server& server, const CosNaming::Name& name, CORBA::Object_ptr object)
  {
    // The walk replaces this variable at each step, so it needs its own reference; server.root
    // must survive for later calls.
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_duplicate(server.root);
    for (CORBA::ULong i = 0; i + 1 < name.length(); ++i)
    {
      const CosNaming::Name step = single(name[i]);
      try
      {
        // Creating first and resolving only on AlreadyBound leaves no gap between a check and the
        // creation, so two processes making the same context at once both get through.
        CosNaming::NamingContext_var created = context->bind_new_context(step);
        context = created._retn();
      }
      catch (const CosNaming::NamingContext::AlreadyBound&)
      {
        CORBA::Object_var existing = context->resolve(step);
        CosNaming::NamingContext_var next = CosNaming::NamingContext::_narrow(existing);
        if (CORBA::is_nil(next))
        {
          log_ << "naming: " << toString(name) << " at " << server.address << ": "
               << componentText(name[i]) << " is bound but not a context: not bound" << std::endl;
          return false;
        }
        context = next._retn();
      }
    }
    const CosNaming::Name last = single(name[name.length() - 1]);
    try
    {
      context->bind(last, object);
    }
    catch (const CosNaming::NamingContext::AlreadyBound&)
    {
      // The name may be left over from an earlier process. Taking it over makes lookups reach this
      // object, and the equivalence test in unbindOne protects whoever takes it over next.
      context->rebind(last, object);
      log_ << "naming: " << toString(name) << " was already bound at " << server.address
           << ": rebound to this process" << std::endl;
    }
    return true;
  }

  void NamingBinder::bind(const std::vector<std::string>& paths, CORBA::Object_ptr object)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t s = 0; s < servers_.size(); ++s)
    {
      for (const std::string& path : paths)
      {
        Server& server = servers_[s];
        // Tested for each path because the previous path may just have marked the server down. The
        // break goes on to the next server and spares further timeouts on this one.
        if (server.down)
          break;
        const CosNaming::Name name = toName(path);
        if (name.length() == 0)
          continue;
        try
        {
          if (bindOne(server, name, object))
            bindings_.push_back({s, name, CORBA::Object::_duplicate(object)});
        }
        catch (const CORBA::SystemException& e)
        {
          markDown(server, exceptionName(e));
        }
        catch (const CORBA::UserException& e)
        {
          log_ << "naming: binding " << path << " at " << server.address << " failed ("
               << exceptionName(e) << "): not bound" << std::endl;
        }
      }
    }
  }

  void NamingBinder::unbindOne(const Binding& binding)
  {
    Server& server = servers_[binding.server];
    if (server.down)
      return;
    try
    {
      CORBA::Object_var current = server.root->resolve(binding.name);
      // Another process may have rebound the name since; removing it without this comparison would
      // take away that process's entry.
      if (current->_is_equivalent(binding.object))
        server.root->unbind(binding.name);
    }
    catch (const CORBA::SystemException&)
    {
      // The server went away: nothing of ours is left there to remove.
      server.down = true;
    }
    catch (const CORBA::UserException&)
    {
      // Already gone.
    }
  }

  void NamingBinder::unbind(CORBA::Object_ptr object)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = bindings_.begin(); it != bindings_.end();)
    {
      if (it->object->_is_equivalent(object))
      {
        unbindOne(*it);
        // The record goes even when the server is down or the name was rebound, so no second
        // attempt is made for it. erase returns the next position, hence no ++it in this branch.
        it = bindings_.erase(it);
      }
      else
        ++it;
    }
  }

  void NamingBinder::unbindAll()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Binding& binding : bindings_)
      unbindOne(binding);
    // With the records cleared, a second call, such as the one from the destructor after an
    // explicit unbindAll, finds nothing to do.
    bindings_.clear();
  }

  std::vector<std::pair<std::string, bool>> listContext(CosNaming::NamingContext_ptr context)
  {
    std::vector<std::pair<std::string, bool>> out;
    CosNaming::BindingList_var list;
    CosNaming::BindingIterator_var rest;
    // The first call returns at most 1000 bindings, and an iterator if there are more. With 2500
    // entries the loop below adds batches of 1000 and 500.
    context->list(1000, list.out(), rest.out());
    auto take = [&out](const CosNaming::BindingList& bl) {
      for (CORBA::ULong i = 0; i < bl.length(); ++i)
        out.emplace_back(toString(bl[i].binding_name), bl[i].binding_type == CosNaming::ncontext);
    };
    take(list.in());
    if (!CORBA::is_nil(rest))
    {
      CosNaming::BindingList_var more;
      while (rest->next_n(1000, more.out()))
        take(more.in());
      // The iterator is an object in the naming server, so it has to be destroyed there; releasing
      // the local reference does not do that.
      rest->destroy();
    }
    return out;
  }

  namespace
  {
    // Walks the context tree depth first. depth indexes the chain in contexts: for {"*",
    // "b.host_cxt"} level 0 enters every context, level 1 only "b.host_cxt", and components are
    // compared at level 2. System exceptions are not caught here, so a server that fails ends the
    // whole search.
    void search(CosNaming::NamingContext_ptr context, const std::string& prefix,
                const std::vector<std::string>& contexts, std::size_t depth,
                const std::string& instance, bool any_depth, std::vector<Found>& out)
    {
      const bool at_end = any_depth || depth == contexts.size();
      for (const auto& entry : listContext(context))
      {
        const std::string path = prefix.empty() ? entry.first : prefix + "/" + entry.first;
        if (entry.second)
        {
          // at_end must be tested before contexts[depth], because at the end of the chain that
          // index is one past the last element.
          if (!any_depth && (at_end || (contexts[depth] != "*" && contexts[depth] != entry.first)))
            continue;
          try
          {
            // Resolved relative to the current context by its own name; path is the full way from
            // the root and serves only for the result.
            CORBA::Object_var object = context->resolve(toName(entry.first));
            CosNaming::NamingContext_var sub = CosNaming::NamingContext::_narrow(object);
            if (!CORBA::is_nil(sub))
              search(sub, path, contexts, depth + 1, instance, any_depth, out);
          }
          catch (const CORBA::UserException&)
          {
            // Unbound meanwhile.
          }
        }
        else if (at_end && entry.first == instance + ".rtc")
        {
          try
          {
            // Every match is collected, so the same instance name in two contexts gives two
            // results. Nothing here checks that the object still answers.
            out.push_back({path, context->resolve(toName(entry.first))});
          }
          catch (const CORBA::UserException&)
          {
          }
        }
      }
    }
  } // namespace

  std::vector<Found> findComponents(CosNaming::NamingContext_ptr root,
                                    const std::vector<std::string>& contexts,
                                    const std::string& instance, bool any_depth)
  {
    std::vector<Found> out;
    search(root, "", contexts, 0, instance, any_depth, out);
    return out;
  }
} // namespace rtm_remote
