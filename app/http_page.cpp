// The dashboard: one page, its styles and script inline, nothing fetched from elsewhere.  The
// script polls /api/state every 3 s (answered 304 while nothing changed) and draws the history from
// /api/history and the server's SVG charts.
#include "app/http_text.h"

namespace {

constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>vantor_tap</title>
<style>
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",Arial,sans-serif;margin:0;background:#f4f5f7;color:#222}
header{background:#24425e;color:#fff;padding:.6em 1em;display:flex;flex-wrap:wrap;gap:.6em;align-items:center}
header h1{font-size:1.15em;margin:0;flex:1}
.badge{padding:.15em .6em;border-radius:1em;font-size:.85em;background:#555;color:#fff}
.ok{background:#2e7d32}.bad{background:#c62828}.warn{background:#ef6c00}
main{padding:1em;max-width:1100px;margin:auto}
#taps{display:grid;grid-template-columns:repeat(auto-fill,minmax(240px,1fr));gap:.8em}
.tap{background:#fff;border-radius:.5em;padding:.8em;box-shadow:0 1px 3px #0002}
.tap h2{font-size:1.05em;margin:0 0 .2em;display:flex;justify-content:space-between;gap:.4em}
.addr{font:.75em monospace;color:#666}
.power{font-size:2em;font-weight:600;margin:.2em 0}
table{border-collapse:collapse;width:100%;font-size:.9em}
td,th{padding:.2em .3em;text-align:right}td:first-child,th:first-child{text-align:left}
.seen{color:#666;font-size:.8em}
section{background:#fff;border-radius:.5em;padding:.8em;margin-top:1em;box-shadow:0 1px 3px #0002}
section h2{font-size:1.05em;margin:0 0 .5em}h3{font-size:.95em;margin:.8em 0 .3em}
.controls{display:flex;flex-wrap:wrap;gap:.5em;margin-bottom:.5em}
select,input,button{font:inherit;padding:.2em .4em}
#chart svg{max-width:100%;height:auto}
.gaps{font-size:.8em;color:#666}
.bar{background:#e0e0e0;height:.6em;border-radius:.3em;overflow:hidden;min-width:4em}
.bar i{display:block;height:100%;background:#2e7d32}
.days{font-size:.7em;margin-top:.5em}.days td{min-width:.9em;height:1.1em;padding:0;border:1px solid #fff}
</style></head><body>
<header><h1>vantor_tap</h1><span id="radio" class="badge">radio ?</span><span id="join" class="badge">joining ?</span><span id="updated" class="seen"></span></header>
<main>
<div id="taps"></div>
<section><h2>History</h2>
<div class="controls">
<select id="htap" aria-label="Tap"><option value="all">All taps</option></select>
<select id="hview" aria-label="View"><option value="hour">Day, by hour</option><option value="day">Month, by day</option><option value="month">Year, by month</option></select>
<button id="prev" type="button">&#8592; Earlier</button><input id="hdate" type="date" aria-label="Date"><button id="next" type="button">Later &#8594;</button>
</div>
<div id="chart"></div>
<h3>How complete the record is</h3><div id="complete"></div>
<details><summary>Values</summary><div id="htable"></div></details>
</section>
</main>
<script>
"use strict";
const $=id=>document.getElementById(id);
const el=(t,c,x)=>{const e=document.createElement(t);if(c)e.className=c;if(x!==undefined)e.textContent=x;return e;};
const kwh=v=>v===null||v===undefined?"\u2013":v.toFixed(3)+" kWh";
function ago(iso){if(!iso)return "never";const s=Math.max(0,Math.round((Date.now()-Date.parse(iso))/1000));
return s<90?s+" s ago":s<5400?Math.round(s/60)+" min ago":Math.round(s/3600)+" h ago";}
let known="";
function tapCard(t){
const d=el("div","tap");d.dataset.address=t.address;d.dataset.powerAt=t.power_at||"";const h=el("h2");h.append(el("span","",t.name));
const b=el("span","badge "+(t.availability==="online"?"ok":t.availability==="offline"?"bad":""),t.availability==="online"?"answering":t.availability==="offline"?"not answering":"not heard yet");
h.append(b);d.append(h,el("div","addr",t.address));
d.append(el("div","power",t.power_w===null?"\u2013 W":t.power_w.toFixed(1)+" W"));
const tb=el("table");for(const[k,v]of[["Today",t.today_kwh],["Yesterday",t.yesterday_kwh],["This month",t.month_kwh],["Total",t.energy_kwh]]){
const r=tb.insertRow();r.insertCell().textContent=k;r.insertCell().textContent=kwh(v);}
d.append(tb,el("div","seen","Last heard "+ago(t.last_seen)));return d;}
function showState(s){
const r=$("radio");r.textContent=s.radio.up?"radio up":"radio down";r.className="badge "+(s.radio.up?"ok":"bad");
const j=$("join");j.textContent=s.joining?"joining open":"joining closed";j.className="badge "+(s.joining?"warn":"");
$("updated").textContent="updated "+new Date().toLocaleTimeString();
const box=$("taps");box.replaceChildren(...s.taps.map(tapCard));
const ids=s.taps.map(t=>t.address+t.name).join();
if(ids!==known){known=ids;const sel=$("htap"),cur=sel.value;sel.replaceChildren(new Option("All taps","all"),...s.taps.map(t=>new Option(t.name,t.address)));sel.value=cur||"all";}}
async function poll(){try{const r=await fetch("/api/state",{cache:"no-cache"});if(r.ok)showState(await r.json());}catch(e){$("updated").textContent="no answer from the monitor";}}
poll();setInterval(poll,3000);
const today=()=>{const d=new Date();return new Date(d.getTime()-d.getTimezoneOffset()*60000).toISOString().slice(0,10);};
$("hdate").value=today();
function range(){const v=$("hview").value,d=$("hdate").value||today();const y=+d.slice(0,4),m=+d.slice(5,7);
if(v==="hour")return{from:d,to:d};
const p=n=>String(n).padStart(2,"0");
if(v==="day"){const last=new Date(y,m,0).getDate();return{from:`${y}-${p(m)}-01`,to:`${y}-${p(m)}-${p(last)}`};}
return{from:`${y}-01-01`,to:`${y}-12-31`};}
function shift(n){const v=$("hview").value,d=new Date($("hdate").value||today());
if(v==="hour")d.setDate(d.getDate()+n);else if(v==="day")d.setMonth(d.getMonth()+n);else d.setFullYear(d.getFullYear()+n);
$("hdate").value=d.toISOString().slice(0,10);loadHistory();}
async function loadHistory(){
const g=range(),q=`tap=${encodeURIComponent($("htap").value)}&from=${g.from}&to=${g.to}&step=${$("hview").value}`;
try{const [svg,js]=await Promise.all([fetch("/chart.svg?"+q).then(r=>r.text()),fetch("/api/history?"+q).then(r=>r.json())]);
$("chart").innerHTML=svg.startsWith("<svg")?svg:"";showTable(js);showComplete(js);}catch(e){$("chart").textContent="history not available";}}
function showTable(h){const t=el("table");const hd=t.insertRow();hd.append(el("th","","When"));for(const x of h.taps)hd.append(el("th","",x.name+" kWh"));
if(h.taps.length>1)hd.append(el("th","","All kWh"));
h.buckets.forEach((b,i)=>{const r=t.insertRow();r.insertCell().textContent=b.replace("T"," ");
for(const x of h.taps){const v=x.energy_wh[i];r.insertCell().textContent=v===null?"\u2013":(v/1000).toFixed(3);}
if(h.taps.length>1){const v=h.total.energy_wh[i];r.insertCell().textContent=v===null?"\u2013":(v/1000).toFixed(3);}});
$("htable").replaceChildren(t);}
function showComplete(h){const box=$("complete");if(!h.ran_minutes){box.textContent="Choose a day or a month to see the minutes logged.";return;}
const t=el("table");const hd=t.insertRow();hd.append(el("th","","Tap"),el("th","","Minutes logged"),el("th","","of minutes the monitor ran"),el("th","",""));
for(const x of h.taps){const r=t.insertRow();r.insertCell().textContent=x.name;r.insertCell().textContent=x.logged;r.insertCell().textContent=h.ran;
const c=r.insertCell(),bar=el("div","bar"),i=el("i");i.style.width=(h.ran?100*x.logged/h.ran:0)+"%";bar.append(i);c.append(bar);
c.title=h.ran?(100*x.logged/h.ran).toFixed(1)+" %":"";
if(x.gaps&&x.gaps.length){const g=t.insertRow().insertCell();g.colSpan=4;g.className="gaps";
g.textContent="Gaps: "+x.gaps.slice(0,12).map(p=>p.from.slice(11)+" ("+p.minutes+" min)").join(", ")+(x.gap_count>12?" and "+(x.gap_count-12)+" more":"");}}
if(h.step==="day"){const g=el("table","days");const hr=g.insertRow();hr.append(el("th","","Day"));h.buckets.forEach(b=>hr.append(el("th","",b.slice(8))));
for(const x of h.taps){const r=g.insertRow();r.insertCell().textContent=x.name;h.buckets.forEach((b,i)=>{const c=r.insertCell(),n=h.ran_minutes[i],m=x.minutes[i];
c.title=b+": "+m+" of "+n+" minutes";c.style.background=n?`hsl(${Math.round(120*m/n)},55%,55%)`:"#eee";});}
box.replaceChildren(t,g);return;}
box.replaceChildren(t);}
for(const id of["htap","hview","hdate"])$(id).addEventListener("change",loadHistory);
$("prev").onclick=()=>shift(-1);$("next").onclick=()=>shift(1);
loadHistory();setInterval(loadHistory,60000);
</script></body></html>
)HTML";

}  // namespace

// The view points into a string literal that lives as long as the program, so callers may keep it
// and must not free it. No state goes into the page here: it is the same bytes for each request,
// and the script fetches what changes.
std::string_view webDashboard() {
  return kPage;
}
