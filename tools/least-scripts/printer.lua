return function(p) return p.text end
